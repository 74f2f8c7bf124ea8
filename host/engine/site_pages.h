// The site controller as the operator reaches it: its web address, the
// menu item that opens it, and the local web page on 127.0.0.1 that sends a
// browser on the terminal there, or says that it is offline. The page is
// answered on the GUI thread from asynchronous sockets: a client that is
// slow or never finishes its request holds nothing up.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <optional>

#include "host/core/host_log.h"
#include "host/engine/slave_host.h"

// The site controller counts as reachable this long after the engine's last datagram to it.
inline constexpr qint64 kSiteRecentMs = 120000;

// "http://" + the site controller's dotted address (empty before any datagram).
QString site_controller_url(const site_contact &contact);
bool site_controller_recent(const site_contact &contact, const QDateTime &now);

// What the "Site Controller" menu item does: open the address, or say why not.
struct site_controller_choice {
  QUrl url;         // to open, when set
  QString message;  // else shown to the operator
};
site_controller_choice choose_site_controller(const site_contact &contact, const QDateTime &now);

// The page's HTML: the redirect while the site controller is reachable,
// else the offline page.
QByteArray site_page(const site_contact &contact, const QDateTime &now);

// The method of a request whose head has ended (a blank line); nothing
// while it has not.
std::optional<QByteArray> request_method(const QByteArray &received);

class site_page_server : public QObject {
  Q_OBJECT

 public:
  static constexpr qsizetype kMaxRequestHead = 8192;
  static constexpr int kClientTimeoutMs = 5000;

  using contact_source = std::function<site_contact()>;
  using clock = std::function<QDateTime()>;

  site_page_server(host_log &log, contact_source contact, clock now = &QDateTime::currentDateTime,
                   QObject *parent = nullptr);

  // Stops the page, then serves it at "port" on 127.0.0.1 unless the port is 0.
  void start_web_server(quint16 port);
  void stop_web_server() { scweb.close(); }
  bool listening() const { return scweb.isListening(); }
  quint16 port() const { return scweb.serverPort(); }

 private:
  void serve(QTcpSocket *client);

  host_log &log_;
  contact_source contact_;
  clock now_;
  QTcpServer scweb;
};
