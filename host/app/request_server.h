// Requests to the running host from other programs of the same user: a
// local socket in the user's private folder of named objects. A request is
// one code byte, a 32-bit little-endian length and that many bytes; the
// answer is a 32-bit little-endian result. Peers of another account, and
// requests over the length cap, are cut off unanswered.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>
#include <string>

enum host_request : quint8 {
  kShowText = 1,    // show the UTF-16 text of the payload to the operator
  kOpenWindow = 2,  // show the main window
};

class request_server {
 public:
  static constexpr quint32 kMaxPayload = 64 * 1024;
  static constexpr int kHeaderBytes = 5;

  using handler = std::function<quint32(quint8 code, const QByteArray &payload)>;

  request_server() = default;
  request_server(const request_server &) = delete;
  request_server &operator=(const request_server &) = delete;
  ~request_server() { close(); }

  // Listens at "path", taking the place of a socket left there.
  bool listen(const std::string &path, handler on_request);
  void close();

 private:
  void accept();
  void serve(QLocalSocket *socket);

  std::unique_ptr<QLocalServer> server_;
  handler on_request_;
};

// The socket of this user's running host.
std::string request_socket_path();

// Sends one request and waits for the answer; nothing when there is no
// answer within the timeout.
std::optional<quint32> send_host_request(const std::string &path, quint8 code, const QByteArray &payload,
                                         int timeout_ms = 5000);
