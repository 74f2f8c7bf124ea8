#include "host/app/request_server.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "host/core/global.h"
#include "host/platform/paths.h"

namespace {


QByteArray number_bytes(quint32 value) {
  QByteArray bytes(sizeof value, '\0');
  qToLittleEndian(value, bytes.data());
  return bytes;
}

// Only a text shown waits on the operator, in a box of its own event loop:
// two at once would open one inside the other.
bool takes_turns(quint8 code) { return code == kShowText; }

// An answer whose client has gone is dropped.
void answer(const QPointer<QLocalSocket> &client, quint32 result) {
  if (client.isNull() || client->state() != QLocalSocket::ConnectedState) return;
  client->write(number_bytes(result));
  client->flush();
  client->disconnectFromServer();
}

}  // namespace

std::string request_socket_path() { return platform::object_path(kRequestSocketName, kRequestSocketSuffix); }

request_server::request_server(QObject *parent) : QObject(parent) {}

request_server::~request_server() { close(); }

bool request_server::listen(const std::string &path, handler on_request) {
  close();
  if (path.empty()) return false;
  if (!listener_.listen(path)) {
    const int error = errno;
    emit log("Requests of other programs cannot be taken: " + QString::fromStdString(path) + ": " +
                 QString::fromLocal8Bit(std::strerror(error)),
             seError);
    return false;
  }
  on_request_ = std::move(on_request);
  session_ = std::make_unique<QObject>();
  notifier_ = new QSocketNotifier(listener_.descriptor(), QSocketNotifier::Read, session_.get());
  QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { take_client(); });
  return true;
}

void request_server::close() {
  // Its clients still signal as they go, to a server that holds none.
  const std::unique_ptr<QObject> ending = std::move(session_);
  notifier_ = nullptr;
  arriving_.clear();
  waiting_.clear();
  turn_taken_ = false;
  listener_.close();
}

// One client a call: the clients' own reads come in between, so that the
// first bytes of a client just taken are read before more clients crowd in.
void request_server::take_client() {
  const platform::local_listener::taken taken = listener_.take_client();
  if (taken.fd < 0) {
    if (taken.error != 0) cannot_take(taken.error);
    return;
  }
  if (cannot_take_.ended()) emit log("Requests of other programs are taken again", seInfo);
  if (!platform::peer_is_this_user(taken.fd)) {
    ::close(taken.fd);
    return;
  }
  auto *client = new QLocalSocket(session_.get());
  if (!client->setSocketDescriptor(taken.fd)) {
    ::close(taken.fd);
    delete client;
    return;
  }
  QObject::connect(client, &QLocalSocket::disconnected, this, [this, client] {
    if (!session_) return;
    stop_waiting_for(client);
    client->deleteLater();
  });
  if (arriving_.size() >= static_cast<std::size_t>(kMaxArriving)) {
    QLocalSocket *longest = arriving_.front();
    arriving_.pop_front();
    let_go(longest);
  }
  arriving_.push_back(client);
  QObject::connect(client, &QLocalSocket::readyRead, this, [this, client] { read_request(client); });
  QTimer::singleShot(kArrivalMs, client, [this, client] {
    if (stop_waiting_for(client)) let_go(client);
  });
}

// Out of descriptors, most likely: the client waits in the socket's queue
// meanwhile, and the socket is not looked at for a while (it would report
// that client again at once).
void request_server::cannot_take(int error) {
  const QString why = QString::fromLocal8Bit(std::strerror(error));
  const std::optional<QString> line =
      cannot_take_.line(why, get_ticks(),
                        "Requests of other programs: no client can be taken now (" + why +
                            "); tried again each second",
                        "Requests of other programs: still no client can be taken (" + why + ")");
  if (line) emit log(*line, seError);
  notifier_->setEnabled(false);
  QTimer::singleShot(kTakeAgainMs, notifier_, [notifier = notifier_] { notifier->setEnabled(true); });
}

void request_server::read_request(QLocalSocket *client) {
  if (client->bytesAvailable() < kHeaderBytes) return;
  const QByteArray header = client->peek(kHeaderBytes);
  const quint32 length = qFromLittleEndian<quint32>(header.constData() + 1);
  if (length > kMaxPayload) {
    stop_waiting_for(client);
    let_go(client);
    return;
  }
  if (client->bytesAvailable() < kHeaderBytes + static_cast<qint64>(length)) return;
  stop_waiting_for(client);
  client->read(kHeaderBytes);
  request arrived{client, static_cast<quint8>(header[0]), client->read(length)};
  // One request a connection: what follows it is not read.
  QObject::disconnect(client, &QLocalSocket::readyRead, this, nullptr);
  if (takes_turns(arrived.code)) {
    queue_turn(std::move(arrived));
    return;
  }
  // The handler runs from the event loop, not inside the socket's signal;
  // a text's box may be open meanwhile.
  QTimer::singleShot(0, session_.get(), [this, arrived] {
    const handler on_request = on_request_;
    answer(arrived.client, on_request ? on_request(arrived.code, arrived.payload) : 0);
  });
}

bool request_server::stop_waiting_for(QLocalSocket *client) {
  const auto held = std::find(arriving_.begin(), arriving_.end(), client);
  if (held == arriving_.end()) return false;
  arriving_.erase(held);
  return true;
}

void request_server::let_go(QLocalSocket *client) {
  client->abort();
  client->deleteLater();
}

void request_server::queue_turn(request waiting) {
  if (waiting_.size() >= static_cast<std::size_t>(kMaxWaiting)) {
    answer(waiting.client, kBusy);
    return;
  }
  // A client that leaves before its turn has its text shown all the same.
  waiting_.push_back(std::move(waiting));
  start_next_turn();
}

void request_server::start_next_turn() {
  if (turn_taken_ || waiting_.empty()) return;
  turn_taken_ = true;
  QTimer::singleShot(0, session_.get(), [this] { run_turn(); });
}

void request_server::run_turn() {
  const request turn = std::move(waiting_.front());
  waiting_.pop_front();
  // The handler waits on the operator in an event loop of its own, where
  // the server may be closed or go: what it held is not touched after.
  const handler on_request = on_request_;
  const QPointer<QObject> session(session_.get());
  const quint32 result = on_request ? on_request(turn.code, turn.payload) : 0;
  answer(turn.client, result);
  if (session.isNull()) return;
  turn_taken_ = false;
  start_next_turn();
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
