#include "host/engine/site_pages.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace {

constexpr char kOfflineMessage[] = "The site controller is not currently communicating with this POS";
constexpr char kRedirectHead[] =
    "<html><head><title>Redirecting...</title></head><body>"
    "<meta http-equiv=\"REFRESH\" content=\"0;url=";
constexpr char kRedirectTail[] = "\"></HEAD><h2>Redirecting to site controller...</h2></body></html>";
constexpr char kOfflinePage[] =
    "<html><head><title>The site controller is offline...</title></head><body>"
    "<h2>This POS is currently unable to communicate with the Site Controller.</h2></body></html>";

QByteArray response(const char *status, const QByteArray &body, bool with_body) {
  return QByteArray("HTTP/1.0 ") + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + (with_body ? body : QByteArray());
}

}  // namespace

QString site_controller_url(const site_contact &contact) { return "http://" + contact.address; }

bool site_controller_recent(const site_contact &contact, const QDateTime &now) {
  return contact.last_sent.isValid() && contact.last_sent.msecsTo(now) < kSiteRecentMs;
}

site_controller_choice choose_site_controller(const site_contact &contact, const QDateTime &now) {
  if (site_controller_recent(contact, now)) return {QUrl(site_controller_url(contact)), {}};
  return {{}, kOfflineMessage};
}

QByteArray site_page(const site_contact &contact, const QDateTime &now) {
  if (!site_controller_recent(contact, now)) return kOfflinePage;
  return kRedirectHead + site_controller_url(contact).toHtmlEscaped().toUtf8() + kRedirectTail;
}

std::optional<QByteArray> request_method(const QByteArray &received) {
  qsizetype end = received.indexOf("\r\n\r\n");
  if (end < 0) end = received.indexOf("\n\n");
  if (end < 0) return std::nullopt;
  const qsizetype line_end = received.indexOf('\n');
  const QByteArray first_line = received.left(line_end).trimmed();
  const qsizetype blank = first_line.indexOf(' ');
  return blank < 0 ? first_line : first_line.left(blank);
}

site_page_server::site_page_server(host_log &log, contact_source contact, clock now, QObject *parent)
    : QObject(parent), log_(log), contact_(std::move(contact)), now_(std::move(now)) {
  QObject::connect(&scweb, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket *client = scweb.nextPendingConnection()) serve(client);
  });
}

void site_page_server::start_web_server(quint16 port) {
  // A browser connecting meanwhile would be refused.
  if (port != 0 && scweb.isListening() && scweb.serverPort() == port) return;
  stop_web_server();
  if (port == 0) return;
  // The page is for a browser on this terminal only.
  if (!scweb.listen(QHostAddress::LocalHost, port)) {
    log_.log_event("Failed to open web socket:" + scweb.errorString(), seError);
  }
}

void site_page_server::serve(QTcpSocket *client) {
  QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
  // A client that never ends its request is let go.
  auto *timeout = new QTimer(client);
  timeout->setSingleShot(true);
  QObject::connect(timeout, &QTimer::timeout, client, &QTcpSocket::abort);
  timeout->start(kClientTimeoutMs);
  struct request {
    QByteArray received;
    bool answered = false;
  };
  auto state = std::make_shared<request>();
  QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, state] {
    if (state->answered) {
      client->readAll();
      return;
    }
    state->received += client->read(kMaxRequestHead + 1 - state->received.size());
    const std::optional<QByteArray> method = request_method(state->received);
    if (!method && state->received.size() <= kMaxRequestHead) return;
    state->answered = true;
    if (!method) {
      client->write(response("431 Request Header Fields Too Large", {}, false));
    } else if (*method == "GET" || *method == "POST" || *method == "HEAD") {
      client->write(response("200 OK", site_page(contact_(), now_()), *method != "HEAD"));
    } else {
      client->write(response("501 Not Implemented", {}, false));
    }
    client->disconnectFromHost();
  });
}
