#include "host/engine/remote_link.h"

#include <QNetworkDatagram>
#include <QSysInfo>

#include "host/core/global.h"

namespace {

constexpr char kLocalAddress[] = "127.0.0.1";
constexpr char kHostNamePrefix[] = "POS";
constexpr char kEngineNamePrefix[] = "SLAVE";
constexpr char kPingPrefix[] = "PINGv";
constexpr char kPongPrefix[] = "PONG";
constexpr char kNotReported[] = "Not reported";
constexpr char kWindowMismatch[] = "`Z8`";  // the engine's mark of a scan for another window
constexpr int kMacLength = 12;
constexpr char kBlockStart = '\xF3';
constexpr char kBlockEnd = '\xF4';
constexpr char kCarriageReturn = '\r';

}  // namespace

remote_link::remote_link(host_settings &settings, host_log &log, TStatusManager &status, slave_host &engine,
                         host_messages &ui, QObject *parent)
    : QObject(parent), settings_(settings), log_(log), status_(status), engine_(engine), ui_(ui) {
  session_timer.setInterval(kSessionTimerMs);
  QObject::connect(&session_timer, &QTimer::timeout, this, &remote_link::session_timerTimer);
  QObject::connect(&PingTimer, &QTimer::timeout, this, [this] {
    if (!stopped_) send_ping();
  });
  QObject::connect(&UDPServ, &QUdpSocket::readyRead, this, &remote_link::UDPServerRead);
  bind_retry_.setInterval(kBindRetryMs);
  QObject::connect(&bind_retry_, &QTimer::timeout, this, &remote_link::retry_bind);
  for (int s = 0; s < 2; ++s) {
    QObject::connect(&streams_[static_cast<std::size_t>(s)].retry_timer, &QTimer::timeout, this,
                     [this, s] { StreamTimerRetry(s); });
  }
}

remote_link::~remote_link() { stop(); }

void remote_link::stop() {
  stopped_ = true;
  session_timer.stop();
  PingTimer.stop();
  bind_retry_.stop();
  for (stream_link &stream : streams_) stream.retry_timer.stop();
  UDPServ.close();
}

QByteArray remote_link::own_name() const { return (kHostNamePrefix + settings_.POS_Id).toLatin1(); }
QByteArray remote_link::engine_name() const { return (kEngineNamePrefix + settings_.POS_Id).toLatin1(); }

// Discovery goes to the broadcast address; once an engine has answered,
// messages and streams go to it alone (pings still to every engine).
QHostAddress remote_link::destination() const {
  return engine_addr_.isNull() ? QHostAddress(mytxaddr) : engine_addr_;
}

quint16 remote_link::bound_port() const {
  return UDPServ.state() == QAbstractSocket::BoundState ? UDPServ.localPort() : 0;
}

int remote_link::sessions_in_use() const {
  int used = 0;
  for (const UDP_Session_Rec &slot : UDP_Sessions) used += slot.used ? 1 : 0;
  return used;
}

void remote_link::setup(bool enabled, int ping_seconds) {
  if (stopped_) return;
  const link_setup wanted{enabled,          ping_seconds,     settings_.slave_local, settings_.POS_port,
                          settings_.binding, settings_.netmask, settings_.POS_Id};
  // Set up anew, the link takes the POS's bytes past the engine until the
  // engine answers again: a link that runs as asked is left as it runs.
  if (applied_ == wanted) return;
  applied_ = wanted;
  status_.set_network(false);
  bind_retry_.stop();
  UDPServ.close();
  engine_addr_.clear();
  if (!enabled) {
    session_timer.stop();
    PingTimer.stop();
    return;
  }
  PingTimer.start(ping_seconds * 1000);
  if (!bind_server(false)) {
    log_.log_event(bind_retry_text(static_cast<quint16>(settings_.POS_port), server_purpose()), seInfo);
    bind_retry_.start();
  }
  send_ping();
}

QString remote_link::server_purpose() const {
  return local() ? QStringLiteral("event datagrams from local programs")
                 : QStringLiteral("the link to the engine on another machine");
}

bool remote_link::bind_server(bool quiet) {
  const auto port = static_cast<quint16>(settings_.POS_port);
  QHostAddress bound;
  if (local()) {
    // Event datagrams are taken from this machine only: no fallback to
    // every address.
    if (UDPServ.bind(QHostAddress(kLocalAddress), port)) {
      log_.log_event(bound_text(UDPServ, server_purpose()), seInfo);
      bound = UDPServ.localAddress();
    } else if (!quiet) {
      log_.log_event(bind_failure_text(port, server_purpose(), UDPServ), seError);
    }
  } else {
    bound = bind_to_binding(UDPServ, settings_, port, server_purpose(), log_, quiet);
  }
  mytxaddr = directed_broadcast(settings_, bound);
  return !bound.isNull();
}

// Runs on the GUI thread's timer: a bind answers at once, so nothing waits
// while the other program holds the port.
void remote_link::retry_bind() {
  if (stopped_) return;
  UDPServ.close();
  if (!bind_server(true)) return;
  bind_retry_.stop();
  log_.log_event(bound_later_text(UDPServ.localPort(), server_purpose()), seInfo);
  if (!local()) send_ping();
}

bool remote_link::send_data(quint16 kind, const QByteArray &text) {
  return send_to_slave(kind, text, kind == kKeyboardKind || kind == kScanKind);
}

bool remote_link::send_message(quint16 kind, const QByteArray &text) { return send_to_slave(kind, text, false); }

bool remote_link::send_command(const QString &text) { return send_message(kKeyboardKind, text.toLocal8Bit()); }

bool remote_link::send_to_slave(quint16 kind, const QByteArray &text, bool retype) {
  if (stopped_) return false;
  if (local()) return engine_.pos_send(kind, text);
  // While no engine answers, nothing is queued that would only be given up:
  // the caller takes the other road at once.
  if (!status_.network() || bound_port() == 0) return false;
  for (UDP_Session_Rec &slot : UDP_Sessions) {
    if (slot.used) continue;
    id_gen = (id_gen + 1) & kPacketIdMask;
    if (id_gen == 0) id_gen = 1;
    slot = {true, text, kind, id_gen, 0, get_ticks(), retype};
    send_packet(packet_type::message, kind, text, slot.id, reset_flag, destination());
    check_sessions();
    return true;
  }
  return false;
}

bool remote_link::send_packet(packet_type type, quint16 kind, const QByteArray &payload, quint32 id, bool reset,
                              const QHostAddress &to) {
  const QByteArray datagram = encode_packet({engine_name(), own_name(), type, reset, id, kind, payload});
  if (datagram.isEmpty() || bound_port() == 0) return false;
  // A datagram socket never waits: a full send buffer drops the datagram,
  // which the resend covers.
  return UDPServ.writeDatagram(datagram, to, static_cast<quint16>(settings_.POS_port)) == datagram.size();
}

void remote_link::send_ack(const QByteArray &to_name, quint32 id, const QHostAddress &to) {
  const QByteArray datagram = build_packet(to_name, own_name(), id, false, packet_type::ack);
  if (datagram.isEmpty() || bound_port() == 0) return;
  UDPServ.writeDatagram(datagram, to, static_cast<quint16>(settings_.POS_port));
}

void remote_link::send_ping() {
  if (stopped_) return;
  ping_time = get_ticks();
  ping_waiting_ = true;
  check_sessions();
  pong_received = false;
  status_.status_check();
  const QByteArray text = (kPingPrefix + get_version_text() + ' ' + QSysInfo::machineHostName()).toLocal8Bit();
  if (local()) {
    engine_.pos_send(kPingKind, text);
  } else {
    // Every engine on the subnet hears it: a second one configured for this
    // POS number answers too, and so stays seen as a conflict.
    send_packet(packet_type::unacknowledged, kPingKind, text, 0, reset_flag, QHostAddress(mytxaddr));
  }
}

void remote_link::check_sessions() {
  if (!session_timer.isActive()) session_timer.start();
}

void remote_link::session_timerTimer() {
  if (stopped_ || log_.ending()) return;
  retry_sessions();
  if (ping_waiting_ && ticks_since(ping_time) > kPingAnswerMs) {
    ping_waiting_ = false;
    ++ping_fail_count;
    status_.set_network(false);
    POS_Conflicts.clear();
    // The engine may have moved: the next ping looks for it again.
    engine_addr_.clear();
  }
  // Idle between pings: nothing to resend and no answer awaited.
  if (!ping_waiting_ && sessions_in_use() == 0) session_timer.stop();
}

void remote_link::retry_sessions() {
  for (UDP_Session_Rec &slot : UDP_Sessions) {
    if (!slot.used || ticks_since(slot.tx_time) <= kResendAfterMs) continue;
    if (++slot.retries >= kTries) {
      give_up(slot);
      continue;
    }
    send_packet(packet_type::message, slot.datatype, slot.data, slot.id, reset_flag, destination());
    slot.tx_time = get_ticks();
  }
}

void remote_link::give_up(UDP_Session_Rec &slot) {
  if (slot.retype) {
    log_.log_event("Message #" + QString::number(slot.id) + " not acknowledged: typed into the POS", seError);
    type_into_pos(CR_Prefix ? kCarriageReturn + slot.data : slot.data);
  } else {
    log_.log_event("Message #" + QString::number(slot.id) + " of kind " + QString::number(slot.datatype) +
                       " not acknowledged, dropped : " + logged_text(slot.data),
                   seError);
  }
  slot = {};
  status_.set_network(false);
}

void remote_link::type_into_pos(const QByteArray &text) { ui_.send_keys(text); }

void remote_link::UDPServerRead() {
  while (UDPServ.hasPendingDatagrams()) {
    const QNetworkDatagram datagram = UDPServ.receiveDatagram();
    if (stopped_ || log_.ending()) continue;
    read_datagram(datagram.data(), datagram.senderAddress());
  }
}

void remote_link::read_datagram(const QByteArray &data, const QHostAddress &sender) {
  if (local() && data.startsWith(kEventPrefix)) {
    engine_.process_event(data.mid(sizeof kEventPrefix - 1));
    log_.log_event(logged_text(data), seInfo);
    return;
  }
  const parsed_packet parsed = parse_packet(data);
  if (parsed.fault != packet_fault::none) {
    ++malformed_;
    return;
  }
  const remote_packet &packet = parsed.packet;
  if (!engine_addr_.isNull() && !engine_addr_.isEqual(sender, QHostAddress::TolerantConversion)) {
    // Another engine answering the ping for this POS number is a conflict
    // the shop must see; the link stays with the engine it has.
    if (packet.destination == own_name() && packet.type == packet_type::unacknowledged && packet.kind == kPingKind) {
      handle_pong(QString::fromLocal8Bit(packet.payload), sender.toString(), false);
      return;
    }
    ++foreign_;
    return;
  }
  if (packet.destination != own_name()) {
    if (packet.destination != engine_name()) {
      log_.log_event("Addr " + logged_text(QString::fromLatin1(packet.destination)), seComms);
    }
    return;
  }
  if (packet.type == packet_type::ack) {
    log_.log_event("Ack #" + QString::number(packet.id), seComms);
    for (UDP_Session_Rec &slot : UDP_Sessions) {
      if (slot.used && slot.id == packet.id) slot = {};
    }
    reset_flag = false;
    return;
  }
  if (local()) return;
  if (packet.type == packet_type::message) send_ack(packet.source, packet.id, sender);
  if (packet.type == packet_type::stream) {
    if (packet.kind <= 1) stream_receive_packet(packet.payload, packet.reset, packet.id, packet.kind);
    return;
  }
  handle_pos_message(packet.kind, packet.payload, packet.reset, packet.id, sender.toString());
}

bool remote_link::is_duplicate_id(quint32 id, bool reset) {
  if (reset) {
    id_ring_head = id_ring_tail = 0;
    return false;
  }
  for (int i = id_ring_tail; i != id_ring_head; i = (i + 1) % kIdRing) {
    if (id_ring[static_cast<std::size_t>(i)] == id) return true;
  }
  id_ring[static_cast<std::size_t>(id_ring_head)] = id;
  id_ring_head = (id_ring_head + 1) % kIdRing;
  if (id_ring_head == id_ring_tail) id_ring_tail = (id_ring_tail + 1) % kIdRing;
  return false;
}

void remote_link::handle_pos_message(quint16 kind, const QByteArray &bytes, bool reset, qint64 id,
                                     const QString &addr) {
  const auto duplicate = [&] { return id != -1 && is_duplicate_id(static_cast<quint32>(id), reset); };
  const QString text = QString::fromLocal8Bit(bytes);
  const auto type_or_show = [&](const QByteArray &data) {
    if (ui_.handle_ui_command(QString::fromLocal8Bit(data))) {
      last_popup_request_ = kKeyboardKind;
      return;
    }
    type_into_pos(kBlockStart + (CR_Prefix ? kCarriageReturn + data : data) + kBlockEnd);
  };
  switch (kind) {
    case kKeyboardKind: {
      if (duplicate()) {
        log_.log_event("HID packet dropped", seComms);
        return;
      }
      log_.log_event("HID data received", seComms);
      type_or_show(bytes.startsWith(kWindowMismatch) ? bytes.mid(sizeof kWindowMismatch - 1) : bytes);
      return;
    }
    case kPingKind:
      handle_pong(text, addr, true);
      return;
    case kCommandKind:
      log_.log_event("CMD response received : " + logged_text(bytes), seComms);
      emit command_response(text);
      return;
    case 4:
      return;
    case kWindowKind:
      if (duplicate()) {
        log_.log_event("IF data dropped " + logged_text(bytes), seComms);
        return;
      }
      log_.log_event("IF data received " + logged_text(bytes), seComms);
      ui_.handle_ui_command(text);
      last_popup_request_ = kWindowKind;
      return;
    case kScanKind:
      if (duplicate()) {
        log_.log_event("Scan packet dropped", seComms);
        return;
      }
      log_.log_event("Scan data received", seComms);
      if (settings_.scantype == kSerialScanner) {
        emit scan_output(CR_Prefix ? kCarriageReturn + bytes : bytes);
      } else {
        type_or_show(bytes);
      }
      return;
    default:
      log_.log_event("Other UDP data received", seComms);
      return;
  }
}

void remote_link::handle_pong(QString reply, const QString &addr, bool link_engine) {
  if (reply.startsWith(kPongPrefix)) reply.remove(0, sizeof kPongPrefix - 1);
  const bool was_conflict = status_.slave_conflict();
  if (reply.startsWith('~')) {
    reply.remove(0, 1);
    log_.log_event("POS Conflict : " + logged_text(reply), seError);
    POS_Conflicts = reply;
    if (link_engine) ping_waiting_ = false;
    status_.register_pos_conflict(reply);
  } else {
    // Only the link's engine speaks for the POS names that ping it.
    if (link_engine) {
      status_.register_pos_conflict(QString());
      POS_Conflicts.clear();
    }
    const qsizetype blank = reply.indexOf(' ');
    const QString version = blank < 0 ? QString() : reply.left(blank);
    const QString rest = blank < 0 ? reply : reply.mid(blank + 1);
    const qsizetype second = rest.indexOf(' ');
    const QString mac = second < 0 ? rest.left(kMacLength) : rest.left(second);
    const QString config_id = second < 0 ? QString(kNotReported) : rest.mid(second + 1);
    status_.register_slave(mac, addr, version, config_id);
    // Another engine's answer is no answer of the link's: its engine going
    // silent still ends the link, which the next answer then takes.
    if (link_engine) {
      ping_waiting_ = false;
      ping_fail_count = 0;
      pong_received = true;
    }
  }
  if (link_engine && !local()) engine_addr_ = QHostAddress(addr);
  log_.log_event("Ping data received", seComms);
  status_.set_network(true);
  if (!was_conflict && status_.slave_conflict()) {
    QString line = "Slave conflict: " + QString::number(status_.count()) + " engines answer for POS " +
                   logged_text(settings_.POS_Id) + ", one at " + addr;
    if (!link_engine) line += " (the link stays with the one at " + engine_addr_.toString() + ")";
    log_.log_event(line + "; the POS's bytes go past the engines until one alone answers", seError);
  }
}

void remote_link::stream_send_data(int stream, const QByteArray &data) {
  stream_link &link = streams_.at(static_cast<std::size_t>(stream));
  link.retry_timer.stop();
  link.retry_timer.setInterval(kStreamRetryMs);
  link.tx_data = data;
  link.tx_packet_reset = link.reset;
  link.reset = false;
  link.tx_id = (link.tx_id + 1) % kStreamIds;
  link.sending = true;
  stream_send_packet(stream, data, link.tx_id, link.tx_packet_reset);
  if (link.sending) link.retry_timer.start();
}

void remote_link::stream_send_packet(int stream, const QByteArray &data, quint32 id, bool reset) {
  stream_link &link = streams_.at(static_cast<std::size_t>(stream));
  if (status_.link_usable()) {
    send_packet(packet_type::stream, static_cast<quint16>(stream), data, id, reset, destination());
    log_.log_event("Stream" + QString::number(stream) +
                       (data.isEmpty() ? " tx ack pkt " : " tx " + QString::number(data.size()) + " pkt ") +
                       QString::number(id),
                   seComms);
    return;
  }
  // No usable engine: the bytes go round it; without room now the retry
  // timer offers them again, so nothing is lost.
  if (rings_ != nullptr && rings_->bypass(stream, data)) {
    link.sending = false;
    link.retry_timer.stop();
  }
}

bool remote_link::bypass_in_flight(int stream) {
  stream_link &link = streams_.at(static_cast<std::size_t>(stream));
  if (!link.sending) return true;
  if (rings_ == nullptr || !rings_->bypass(stream, link.tx_data)) return false;
  link.sending = false;
  link.retry_timer.stop();
  return true;
}

void remote_link::StreamTimerRetry(int stream) {
  stream_link &link = streams_.at(static_cast<std::size_t>(stream));
  link.retry_timer.stop();
  if (stopped_ || !link.sending) return;
  link.retry_timer.setInterval(std::min(link.retry_timer.interval() * 2, kStreamRetryMaxMs));
  stream_send_packet(stream, link.tx_data, link.tx_id, link.tx_packet_reset);
  if (link.sending) {
    link.retry_timer.start();
    log_.log_event("Stream Retry", seComms);
  }
}

void remote_link::stream_receive_packet(const QByteArray &data, bool reset, quint32 id, int stream) {
  stream_link &link = streams_.at(static_cast<std::size_t>(stream));
  const QString name = "Stream " + QString::number(stream);
  if (data.isEmpty()) {
    log_.log_event(name + " rx ack pkt " + QString::number(id), seComms);
    if (id != link.tx_id || !link.sending) return;
    link.sending = false;
    link.retry_timer.stop();
    if (rings_ != nullptr) rings_->stream_acknowledged(stream);
    return;
  }
  const QString received = name + " rx " + QString::number(data.size()) + " bytes pkt " + QString::number(id);
  const auto acknowledge = [&] {
    send_packet(packet_type::stream, static_cast<quint16>(stream), {}, id, false, destination());
  };
  if (!reset && static_cast<qint64>(id) == link.last_rx_id) {
    acknowledge();
    log_.log_event(received + " (dup)", seComms);
    return;
  }
  // Without room it is not acknowledged: the engine sends it again.
  if (rings_ == nullptr || !rings_->take_from_engine(stream, data)) return;
  link.last_rx_id = id;
  acknowledge();
  log_.log_event(received, seComms);
}
