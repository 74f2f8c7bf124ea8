#include "host/engine/slave_host.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <algorithm>
#include <cctype>
#include <exception>

#include "host/core/global.h"
#include "host/engine/remote_packet.h"

namespace {

constexpr char kAllOnes[] = "255.255.255.255";

// The engine's callbacks carry no context: they reach the host through this.
slave_host *g_host = nullptr;

int cb_streamput(int stream, uint8_t c) { return g_host != nullptr ? g_host->host_streamput(stream, c) : 0; }
void cb_dbgmsg(uint8_t c) {
  if (g_host != nullptr) g_host->host_dbgmsg(c);
}
void cb_posmsg(uint16_t kind, const uint8_t *msg, uint16_t len) {
  if (g_host == nullptr || msg == nullptr) return;
  g_host->host_posmsg(kind, QByteArray(reinterpret_cast<const char *>(msg), len));
}
void cb_netsend(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len) {
  if (g_host != nullptr) g_host->host_netsend(toport, fromport, addr, msg, len);
}
uint16_t cb_netopen(uint16_t port) {
  if (g_host == nullptr) return 0;
  g_host->log().post_log("Open Slave Port " + QString::number(port), seInfo);
  return g_host->host_netopen(port);
}
uint8_t cb_upgradepol() { return g_host != nullptr ? g_host->owner().settings().upgradepolicy : 2; }
void cb_event(uint8_t code) {
  if (g_host != nullptr) g_host->host_event(code);
}
void cb_property(uint8_t *, uint8_t *, int) {}
int cb_allownewconfig() { return g_host != nullptr ? g_host->owner().allow_new_config() : 0; }
void cb_dbgmsg2(const uint8_t *, const uint8_t *, int) {}
uint32_t cb_getticks() { return g_host != nullptr ? g_host->engine_ticks() : get_ticks(); }
void cb_memtrack(const char *, const void *, const void *, const char *, int) {}
void cb_track(const char *loc) {
  if (g_host != nullptr) g_host->host_track(loc);
}
void cb_set_persistent(const char *name, const char *value) {
  if (g_host != nullptr) g_host->persistent().set(name, value);
}
void cb_get_persistent(const char *name, char *buf, int buflen) {
  if (g_host != nullptr) g_host->persistent().get(name, buf, buflen);
}
void cb_render_image(const void *, int) {}
void cb_render_text(const void *data, int len) {
  if (g_host != nullptr) g_host->host_render_text(data, len);
}
void cb_set_alert_image(const char *guid, const char *token) {
  if (g_host != nullptr) g_host->host_set_alert_image(guid, token);
}
void cb_display_alert_image(int start, int end, int cycle, const char *token, uint8_t cancel_btn) {
  if (g_host != nullptr) g_host->host_display_alert_image(start, end, cycle, token, cancel_btn);
}

QString text_of(const char *text) { return QString::fromLocal8Bit(text != nullptr ? text : ""); }

// The engine shows the control characters of the texts in its debug lines
// as "\n", "\r", "\t" and "\xHH" and doubles a backslash that would read
// as one of those: read back, the line is its text again, which the log
// shows escaped in its own way.
QByteArray engine_debug_text(const QByteArray &line) {
  if (!line.contains('\\')) return line;
  const auto hex_digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  QByteArray text;
  text.reserve(line.size());
  for (qsizetype i = 0; i < line.size(); ++i) {
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (line[i] != '\\') {
      text += line[i];
    } else if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
      text += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
      ++i;
    } else if (next == 'x' && i + 3 < line.size() && hex_digit(line[i + 2]) && hex_digit(line[i + 3])) {
      text += static_cast<char>(line.mid(i + 2, 2).toUInt(nullptr, 16));
      i += 3;
    } else {
      text += '\\';
    }
  }
  return text;
}

}  // namespace

quint32 pos_number(const host_settings &settings) {
  bool ok = false;
  const quint32 number = settings.POS_Id.toUInt(&ok, 10);
  return ok ? number : 0;
}

quint32 text_to_ip(const QString &text) {
  bool ok = false;
  const quint32 addr = QHostAddress(text).toIPv4Address(&ok);
  return ok ? addr : 0;
}

QString ip_to_text(quint32 addr) { return QHostAddress(addr).toString(); }

namespace {

// Why "socket" could not bind: another program, or the system's reason.
QString bind_refusal(const QAbstractSocket &socket) {
  return socket.error() == QAbstractSocket::AddressInUseError ? QStringLiteral("another program holds it")
                                                              : socket.errorString();
}

QString engine_port_purpose(quint16 port) {
  return port == slave_host::kSiteControllerPort ? QStringLiteral("the engine's site-controller link")
                                                 : QStringLiteral("the engine's multicast link");
}

}  // namespace

QString bind_failure_text(quint16 port, const QString &purpose, const QAbstractSocket &socket) {
  return "Could not bind port : " + QString::number(port) + " (" + purpose + "): " + bind_refusal(socket);
}

QString bind_retry_text(quint16 port, const QString &purpose) {
  return "Port " + QString::number(port) + " (" + purpose + ") is tried again every " +
         QString::number(slave_host::kBindRetryMs / 1000) + " s";
}

QString bound_text(const QAbstractSocket &socket, const QString &purpose) {
  return "Port bound : " + socket.localAddress().toString() + ":" + QString::number(socket.localPort()) + " (" +
         purpose + ")";
}

QString bound_later_text(quint16 port, const QString &purpose) {
  return "Port " + QString::number(port) + " (" + purpose + ") is bound now, at a later try";
}

QHostAddress bind_to_binding(QUdpSocket &socket, const host_settings &settings, quint16 port, const QString &purpose,
                             host_log &log, bool quiet) {
  const QHostAddress configured(settings.binding);
  if (!socket.bind(configured, port)) {
    const QHostAddress any(QHostAddress::AnyIPv4);
    if (configured == any) {
      if (!quiet) log.log_event(bind_failure_text(port, purpose, socket), seError);
      return {};
    }
    const QString why = bind_refusal(socket);
    const QString binding_failed =
        "Could not bind " + logged_text(settings.binding) + ":" + QString::number(port) + " (" + purpose + "): " + why;
    socket.close();
    if (!socket.bind(any, port)) {
      // Both are named: mending either one is enough. A socket keeps the
      // reason of its first failure, so a fresh one tells this one's.
      if (!quiet) {
        QUdpSocket fresh;
        fresh.bind(any, port);
        log.log_event(binding_failed + ", nor " + any.toString() + ":" + QString::number(port) + " in its place: " +
                          bind_refusal(fresh),
                      seError);
      }
      return {};
    }
    // The fallback serves this socket until the next set-up; the settings,
    // and what a save writes, keep the address the technician gave.
    log.log_event(binding_failed + "; bound " + any.toString() + ":" + QString::number(socket.localPort()) +
                      " instead for now, the Binding setting is kept",
                  seError);
  }
  log.log_event(bound_text(socket, purpose), seInfo);
  return socket.localAddress();
}

QString directed_broadcast(const host_settings &settings, const QHostAddress &bound) {
  if (bound.isNull() || bound == QHostAddress(QHostAddress::AnyIPv4) || bound == QHostAddress(QHostAddress::Any)) {
    return kAllOnes;
  }
  const quint32 mask = text_to_ip(settings.netmask);
  return ip_to_text((bound.toIPv4Address() & mask) | ~mask);
}

slave_host::slave_host(slave_owner &owner, host_log &log, TStatusManager &status, std::string library_path,
                       std::string data_dir)
    : owner_(owner),
      log_(log),
      status_(status),
      library_path_(std::move(library_path)),
      datadir_(data_dir.empty() ? get_data_dir() : std::move(data_dir)),
      persistent_(datadir_, log_) {
  g_host = this;
  slavetmr.setInterval(kServiceIntervalMs);
  port_retry_.setInterval(kBindRetryMs);
  QObject::connect(&port_retry_, &QTimer::timeout, this, &slave_host::retry_ports);
  QObject::connect(&slavetmr, &QTimer::timeout, this, [this] { slavetmrTimer(); });
}

slave_host::~slave_host() {
  stop_slave();
  if (g_host == this) g_host = nullptr;
}

void slave_host::fill_params() {
  params_ = ifparams_t{
      .streamput = cb_streamput,
      .dbgmsg = cb_dbgmsg,
      .posmsg = cb_posmsg,
      .netsend = cb_netsend,
      .netopen = cb_netopen,
      .upgradepol = cb_upgradepol,
      .event = cb_event,
      .readprop = cb_property,
      .writeprop = cb_property,
      .allownewconfig = cb_allownewconfig,
      .dbgmsg2 = cb_dbgmsg2,
      .pos_id = pos_number(owner_.settings()),
      .version = get_version_number(),
      .datadir = datadir_.c_str(),
      .getticks = cb_getticks,
      .memtrack = cb_memtrack,
      .track = cb_track,
      .set_persistent = cb_set_persistent,
      .get_persistent = cb_get_persistent,
      .render_image = cb_render_image,
      .render_text = cb_render_text,
      .set_alert_image = cb_set_alert_image,
      .display_alert_image = cb_display_alert_image,
  };
}

void slave_host::start_slave() {
  const host_settings &settings = owner_.settings();
  const qint32 pos = static_cast<qint32>(pos_number(settings));
  if (slave_initialised == settings.slave_local && pos == saved_pos_) {
    send_slave_params();
    return;
  }
  if (slave_initialised) stop_slave();
  if (!settings.slave_local) return;
  library_.load_slave(library_path_);
  if (!library_.loaded()) {
    // The host still joins POS and printer directly; a user must see why.
    log_.log_event("Could not load the engine " + QString::fromStdString(library_path_), seError);
    return;
  }
  portcount = 0;
  mytxaddr = kAllOnes;
  fill_params();
  library_.exports().slaveinit(params_);
  slave_initialised = true;
  slavetmr.start(kServiceIntervalMs);
  saved_pos_ = pos;
  send_slave_params();
}

void slave_host::stop_slave() {
  slavetmr.stop();
  port_retry_.stop();
  slave_initialised = false;
  library_.unload_slave();
  for (std::unique_ptr<QUdpSocket> &port : ports_) port.reset();
}

void slave_host::send_slave_params() {
  if (!slave_initialised) return;
  const host_settings &settings = owner_.settings();
  library_.exports().slave_setparams(slaveparam_t{
      .suppress = settings.suppress ? 1 : 0,
      .scan_framing = settings.scanframing,
      .secondary = static_cast<uint32_t>(settings.secondary),
      .noreply = no_reply() ? 1 : 0,
  });
}

void slave_host::service_slave() {
  if (library_.exports().slaveservice == nullptr) return;
  try {
    library_.exports().slaveservice();
  } catch (const std::exception &error) {
    log_.post_log(QString("Error: ") + error.what() + " (" + QString::fromStdString(last_track_) + ")",
                    seException);
  }
}

void slave_host::service_until_quiet(const QDeadlineTimer &deadline) {
  if (!slave_initialised) return;
  do {
    streamed_ = false;
    service_slave();
    emit serviced();
  } while (streamed_ && !deadline.hasExpired());
}

void slave_host::pass_pause(const QDeadlineTimer &deadline) {
  // Only the print road's waits pass: script timers not yet due stay so.
  if (slave_initialised) pos_send(SLAVE_KIND_STOPPING, QByteArray(""));
  for (quint32 passed = 0; passed < kStopPauseMs && slave_initialised && !deadline.hasExpired();
       passed += kStopPauseStepMs) {
    clock_ahead_ += kStopPauseStepMs;
    service_until_quiet(deadline);
  }
}

quint32 slave_host::engine_ticks() const { return get_ticks() + clock_ahead_; }

void slave_host::service_soon() {
  if (slave_initialised) slavetmr.start(0);
}

void slave_host::slavetmrTimer() {
  slavetmr.stop();
  streamed_ = false;
  try {
    emit service_starting();
    service_slave();
    emit serviced();
    status_.set_sc(slave_initialised ? library_.exports().slave_net_active() != 0 : true);
  } catch (const std::exception &error) {
    log_.log_event(QString("Error handling slvTimer: ") + error.what(), seException);
  }
  // An engine that is still putting out a job is stepped again at once, so
  // that a receipt does not wait one tick for every few lines; an idle one
  // keeps the tick.
  if (slave_initialised) slavetmr.start(streamed_ ? 0 : kServiceIntervalMs);
}

bool slave_host::pos_send(quint16 kind, const QByteArray &text) {
  if (!slave_initialised) return false;
  library_.exports().slave_pos_send(kind, reinterpret_cast<const uint8_t *>(text.constData()),
                                    static_cast<uint16_t>(std::min<qsizetype>(text.size(), UINT16_MAX)));
  return true;
}

bool slave_host::process_event(const QByteArray &name) {
  if (!slave_initialised) return false;
  library_.exports().slave_process_event(name.constData());
  return true;
}

int slave_host::host_streamput(int stream, uint8_t c) {
  if (!owner_.queue_stream_byte(stream, c)) return 0;
  streamed_ = true;
  return 1;
}

void slave_host::host_dbgmsg(uint8_t c) {
  // Lines end in "\r\n" or "\n"; a carriage return anywhere else is text.
  const auto keep = [this](char byte) {
    if (pending_debug_.size() < kMaxDebugLineBytes) {
      pending_debug_.append(byte);
    } else {
      ++dropped_debug_;
    }
  };
  if (pending_return_ && c != '\n') keep('\r');
  pending_return_ = c == '\r';
  if (c == '\r') return;
  if (c != '\n') {
    keep(static_cast<char>(c));
    return;
  }
  const QString line = logged_text(engine_debug_text(pending_debug_), dropped_debug_, kDebugLineShown);
  pending_debug_.clear();
  dropped_debug_ = 0;
  log_.append_debug_log(line);
  log_.log_event(line, seSlave);
}

void slave_host::host_netsend(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg,
                              uint16_t len) {
  if (toport == kSiteControllerPort) {
    const std::lock_guard<std::mutex> hold(site_lock_);
    site_ = {ip_to_text(addr), QDateTime::currentDateTime()};
  }
  QUdpSocket *server = nullptr;
  for (const std::unique_ptr<QUdpSocket> &port : ports_) {
    if (port && port->state() == QAbstractSocket::BoundState && port->localPort() == fromport) {
      server = port.get();
      break;
    }
  }
  if (server == nullptr || toport == 0 || msg == nullptr) return;
  server->writeDatagram(static_cast<const char *>(msg), len, QHostAddress(addr), toport);
}

site_contact slave_host::site_controller() const {
  const std::lock_guard<std::mutex> hold(site_lock_);
  return site_;
}

quint16 slave_host::bound_port(int index) const {
  const std::unique_ptr<QUdpSocket> &port = ports_.at(static_cast<std::size_t>(index));
  return port && port->state() == QAbstractSocket::BoundState ? port->localPort() : 0;
}

uint16_t slave_host::host_netopen(uint16_t port) { return bind_slave_port(port); }

uint16_t slave_host::bind_slave_port(uint16_t port) {
  const int index = portcount++;
  if (index < 0 || index >= static_cast<int>(ports_.size())) return 0;
  std::unique_ptr<QUdpSocket> &server = ports_[static_cast<std::size_t>(index)];
  server = std::make_unique<QUdpSocket>();
  QUdpSocket *socket = server.get();
  QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, socket] { portUDPRead(*socket); });
  requested_ports_[static_cast<std::size_t>(index)] = port;
  if (!bind_port(static_cast<std::size_t>(index), false)) {
    // The engine keeps the port it asked for: once bound here, its link works.
    log_.log_event(bind_retry_text(port, engine_port_purpose(port)), seInfo);
    port_retry_.start();
  }
  return socket->state() == QAbstractSocket::BoundState ? socket->localPort() : 0;
}

bool slave_host::bind_port(std::size_t index, bool quiet) {
  QUdpSocket &socket = *ports_[index];
  const uint16_t port = requested_ports_[index];
  socket.close();
  const QHostAddress bound = bind_to_binding(socket, owner_.settings(), port, engine_port_purpose(port), log_, quiet);
  if (!bound.isNull()) mytxaddr = directed_broadcast(owner_.settings(), bound);
  return !bound.isNull();
}

// On the GUI thread's timer, as the link's port is: a bind answers at once.
void slave_host::retry_ports() {
  bool all_bound = true;
  for (std::size_t index = 0; index < ports_.size(); ++index) {
    QUdpSocket *socket = ports_[index].get();
    if (socket == nullptr || socket->state() == QAbstractSocket::BoundState) continue;
    if (!bind_port(index, true)) {
      all_bound = false;
      continue;
    }
    log_.log_event(bound_later_text(socket->localPort(), engine_port_purpose(requested_ports_[index])), seInfo);
  }
  if (all_bound) port_retry_.stop();
}

void slave_host::portUDPRead(QUdpSocket &socket) {
  while (socket.hasPendingDatagrams()) {
    const qint64 size = socket.pendingDatagramSize();
    const QNetworkDatagram datagram = socket.receiveDatagram(size > 0 ? size : 0);
    if (!library_.loaded() || size <= 0 || size > kMaxDatagram) continue;
    const QByteArray bytes = datagram.data();
    library_.exports().slave_net_rx(static_cast<uint16_t>(datagram.senderPort()), socket.localPort(),
                                    datagram.senderAddress().toIPv4Address(), bytes.constData(),
                                    static_cast<uint16_t>(bytes.size()));
    service_slave();
    emit serviced();
  }
}

void slave_host::host_event(uint8_t code) {
  if (code == 0) {
    emit upgrade_downloaded();
  } else if (code == 1) {
    emit alerts_cleared();
  }
}

void slave_host::host_render_text(const void *data, int len) {
  if (!owner_.settings().promo_enabled || data == nullptr || len <= 0) return;
  QElapsedTimer elapsed;
  elapsed.start();
  log_.log_event("Render " + QString::number(len) + " bytes of text", seInfo);
  emit render_text(QByteArray(static_cast<const char *>(data), static_cast<qsizetype>(len) * 2));
  log_.post_log("Render Text: " + QString::number(elapsed.elapsed()) + "ms", seInfo);
}

QByteArray slave_host::get_object(const QByteArray &id) const {
  std::optional<engine_object> object = find_object(id);
  return object ? object->content : QByteArray();
}

std::optional<slave_host::object_view> slave_host::view_object(const QByteArray &id) const {
  if (!library_.loaded() || id.isEmpty()) return std::nullopt;
  const void *data = nullptr;
  const void *name = nullptr;
  uint8_t flags = 0;
  int namelen = 0;
  // The identifier goes in as a NUL-terminated text (QByteArray keeps one).
  const int length = library_.exports().slave_get_object(reinterpret_cast<const uint8_t *>(id.constData()), &data,
                                                         &flags, &name, &namelen);
  if (length <= 0 || data == nullptr) return std::nullopt;
  object_view view{static_cast<const char *>(data), length, flags, {}};
  if (name != nullptr && namelen > 0) view.description = QByteArray(static_cast<const char *>(name), namelen);
  return view;
}

std::optional<engine_object> slave_host::find_object(const QByteArray &id) const {
  const std::optional<object_view> view = view_object(id);
  if (!view) return std::nullopt;
  // What the engine hands out points into its memory: copied at once.
  return engine_object{QByteArray(view->data, view->length), view->flags, view->description};
}

qint64 slave_host::read_object(const QByteArray &id, qint64 offset, char *into, qint64 length) const {
  const std::optional<object_view> view = view_object(id);
  if (!view) return -1;
  const qint64 from = std::clamp<qint64>(offset, 0, view->length);
  std::copy_n(view->data + from, std::clamp<qint64>(length, 0, view->length - from), into);
  return view->length;
}

QByteArray slave_host::get_lua_value(const QByteArray &table, const QByteArray &field) const {
  if (!library_.loaded()) return {};
  const uint8_t *value = nullptr;
  library_.exports().slave_get_lua_value_by_name(reinterpret_cast<const uint8_t *>(table.constData()),
                                                 reinterpret_cast<const uint8_t *>(field.constData()), &value);
  return value != nullptr ? QByteArray(reinterpret_cast<const char *>(value)) : QByteArray();
}

void slave_host::put_lua_value(const QByteArray &table, const QByteArray &field, const QByteArray &value) {
  if (!library_.loaded()) return;
  library_.exports().slave_put_lua_value(reinterpret_cast<const uint8_t *>(table.constData()),
                                         reinterpret_cast<const uint8_t *>(field.constData()),
                                         reinterpret_cast<const uint8_t *>(value.constData()));
}

void slave_host::clear_lua_table(const QByteArray &name) {
  if (!library_.loaded()) return;
  library_.exports().slave_put_lua_value(reinterpret_cast<const uint8_t *>(name.constData()), nullptr, nullptr);
}

void slave_host::host_set_alert_image(const char *guid, const char *token) {
  if (token == nullptr || token[0] == '\0') return;
  const bool named = guid != nullptr && guid[0] != '\0';
  const QByteArray bitmap = named ? get_object(QByteArray(guid)) : QByteArray();
  const QString line = "Alert image " + logged_text(text_of(guid)) + " for " + logged_text(text_of(token));
  if (named && bitmap.isEmpty()) {
    // The configuration names a picture it does not hold.
    log_.log_event(line + ": the engine holds no such object", seError);
  } else {
    log_.log_event(line, seInfo);
  }
  emit alert_image(text_of(token), text_of(guid), bitmap);
}

void slave_host::host_display_alert_image(int start, int end, int cycle, const char *token,
                                          uint8_t cancel_btn) {
  if (token == nullptr) return;
  log_.log_event("Alert display for " + logged_text(text_of(token)), seInfo);
  emit alert_display(start, end, cycle, text_of(token), cancel_btn != 0);
}
