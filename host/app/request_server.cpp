#include "host/app/request_server.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QtEndian>
#include <sys/socket.h>
#include <unistd.h>

#include "host/platform/paths.h"

namespace {

constexpr char kSocketName[] = "TavolyNbRequests";
constexpr char kSocketSuffix[] = ".sock";

// Whether the peer at the other end of "socket" runs as this account.
bool same_user(const QLocalSocket &socket) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  const int fd = static_cast<int>(socket.socketDescriptor());
  return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

QByteArray number_bytes(quint32 value) {
  QByteArray bytes(sizeof value, '\0');
  qToLittleEndian(value, bytes.data());
  return bytes;
}

}  // namespace

std::string request_socket_path() { return platform::object_path(kSocketName, kSocketSuffix); }

bool request_server::listen(const std::string &path, handler on_request) {
  close();
  if (path.empty()) return false;
  on_request_ = std::move(on_request);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Only one host runs (it holds the instance lock): what is there is stale.
  QLocalServer::removeServer(QString::fromStdString(path));
  if (!server_->listen(QString::fromStdString(path))) {
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
  return true;
}

void request_server::close() {
  if (server_) server_->close();
  server_.reset();
}

void request_server::accept() {
  while (QLocalSocket *socket = server_->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!same_user(*socket)) {
      socket->abort();
      continue;
    }
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { serve(socket); });
    serve(socket);  // bytes that came with the connection
  }
}

void request_server::serve(QLocalSocket *socket) {
  if (socket->bytesAvailable() < kHeaderBytes) return;
  const QByteArray header = socket->peek(kHeaderBytes);
  const quint32 length = qFromLittleEndian<quint32>(header.constData() + 1);
  if (length > kMaxPayload) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < kHeaderBytes + static_cast<qint64>(length)) return;
  socket->read(kHeaderBytes);
  const QByteArray payload = socket->read(length);
  // One request a connection: what follows it is not read.
  QObject::disconnect(socket, &QLocalSocket::readyRead, socket, nullptr);
  // The handler may wait on the operator in an event loop of its own (a
  // message box), where a client that hangs up or gives up has its socket
  // deleted, and the server may be closed. So it runs from the event loop,
  // not inside the socket's or the server's signal, and an answer whose
  // client has gone is dropped.
  const handler on_request = on_request_;
  const QPointer<QLocalSocket> client(socket);
  const auto code = static_cast<quint8>(header[0]);
  QTimer::singleShot(0, server_.get(), [on_request, client, code, payload] {
    const quint32 result = on_request ? on_request(code, payload) : 0;
    if (client.isNull() || client->state() != QLocalSocket::ConnectedState) return;
    client->write(number_bytes(result));
    client->flush();
    client->disconnectFromServer();
  });
}

std::optional<quint32> send_host_request(const std::string &path, quint8 code, const QByteArray &payload,
                                         int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path));
  if (!socket.waitForConnected(timeout_ms)) return std::nullopt;
  socket.write(QByteArray(1, static_cast<char>(code)) + number_bytes(static_cast<quint32>(payload.size())) + payload);
  QByteArray answer;
  while (answer.size() < static_cast<qsizetype>(sizeof(quint32))) {
    if (!socket.waitForReadyRead(timeout_ms)) return std::nullopt;
    answer += socket.readAll();
  }
  return qFromLittleEndian<quint32>(answer.constData());
}
