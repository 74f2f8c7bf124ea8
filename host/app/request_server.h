// Requests to the running host from other programs of the same user: a
// local socket in the user's private folder of named objects. A request is
// one code byte, a 32-bit little-endian length and that many bytes; the
// answer is a 32-bit little-endian result. Peers of another account, and
// requests over the length cap, are cut off unanswered.
//
// Any program of the account can reach the socket, so what the server holds
// stays bounded whatever is sent to it: a request has kArrivalMs from its
// connection to arrive whole (a real client sends it at once), and at most
// kMaxArriving clients are held while theirs arrive (one more lets the
// longest held go). Requests that wait on the operator take turns: one at a
// time, up to kMaxWaiting more behind it, any further one answered kBusy at
// once. The socket lives as long as the server: when no client can be
// taken (no descriptor left) that is logged, and they are taken later.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/core/repeated_failure.h"
#include "host/core/sys_log.h"
#include "host/platform/local_listener.h"

enum host_request : quint8 {
  kShowText = 1,    // show the UTF-16 text of the payload to the operator; answered once closed
  kOpenWindow = 2,  // show the main window
};

class request_server : public QObject {
  Q_OBJECT

 public:
  static constexpr quint32 kMaxPayload = 64 * 1024;
  static constexpr int kHeaderBytes = 5;
  static constexpr int kArrivalMs = 5000;
  static constexpr int kMaxArriving = 16;
  static constexpr int kMaxWaiting = 16;
  // The answer to a request refused for those waiting before it.
  static constexpr quint32 kBusy = 0xFFFFFFFF;
  // How soon clients are tried again after none could be taken.
  static constexpr int kTakeAgainMs = 1000;

  using handler = std::function<quint32(quint8 code, const QByteArray &payload)>;

  explicit request_server(QObject *parent = nullptr);
  ~request_server() override;

  // Listens at "path", taking the place of a socket left there.
  bool listen(const std::string &path, handler on_request);
  void close();

 signals:
  void log(const QString &text, event_kind kind);

 private:
  struct request {
    QPointer<QLocalSocket> client;
    quint8 code = 0;
    QByteArray payload;
  };

  void take_client();
  void cannot_take(int error);
  void read_request(QLocalSocket *client);
  // Whether the client's request was still arriving; it no longer is.
  bool stop_waiting_for(QLocalSocket *client);
  void let_go(QLocalSocket *client);
  void queue_turn(request waiting);
  void start_next_turn();
  void run_turn();

  platform::local_listener listener_;
  // Owns what lives while listening (the listener's notifier, the clients)
  // and the context of every call queued for later: gone at close().
  std::unique_ptr<QObject> session_;
  QSocketNotifier *notifier_ = nullptr;  // the listener's, in the session
  handler on_request_;
  std::deque<QLocalSocket *> arriving_;  // oldest first
  std::deque<request> waiting_;
  bool turn_taken_ = false;
  repeated_failure cannot_take_;
};

// The socket of this user's running host.
std::string request_socket_path();

// Sends one request and waits for the answer; nothing when there is no
// answer within the timeout.
std::optional<quint32> send_host_request(const std::string &path, quint8 code, const QByteArray &payload,
                                         int timeout_ms = 5000);
