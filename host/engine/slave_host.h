// Runs the engine library inside the host: loading and restarting it with
// the host's callback record, the 25 ms service timer, the engine's two UDP
// ports, and every callback the engine makes. The engine calls plain
// functions, so one instance at a time is reachable from them.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/core/host_log.h"
#include "host/core/settings.h"
#include "host/engine/persistent.h"
#include "host/engine/slave.h"
#include "host/core/statusmgr.h"
#include "host/core/sys_log.h"

// What the engine binding asks of its owner and needs an answer to at once.
class slave_owner {
 public:
  virtual ~slave_owner() = default;
  // The settings as configured.
  virtual host_settings &settings() = 0;
  // The engine may load a new configuration: 1 only while enabled.
  virtual int allow_new_config() = 0;
  // A byte the engine hands out on stream 0 (to the POS) or 1 (to the
  // printer); false when it cannot be taken now.
  virtual bool queue_stream_byte(int stream, uint8_t c) = 0;
};

// A data block of the engine's configuration as slave_get_object hands it out.
struct engine_object {
  QByteArray content;
  quint8 flags = 0;  // the block's kind is flags & 0x78
  QByteArray description;
};

// The site controller's address and the time of the last datagram sent to it.
struct site_contact {
  QString address;
  QDateTime last_sent;
};

class slave_host : public QObject {
  Q_OBJECT

 public:
  static constexpr int kServiceIntervalMs = 25;
  static constexpr quint16 kSiteControllerPort = 22271;
  // An engine's port another program holds is tried again this often.
  static constexpr int kBindRetryMs = 10000;
  // How much of one debug line the log shows: a script's debug text whole
  // (1024 bytes, each shown as at most four characters, "\x00"), with the
  // line's prefix and the engine's mark of what it left out.
  static constexpr qsizetype kDebugLineShown = 4 * 1024 + 64;
  // What of one debug line is kept until it ends: more than its log line
  // shows even where each character came as an escape.
  static constexpr qsizetype kMaxDebugLineBytes = 4 * kDebugLineShown;
  // The pause a stop lets the engine see: longer than every wait of the
  // print road (a line without its end is ended after 15 s), passed in
  // steps short enough for each wait to end in its turn.
  static constexpr quint32 kStopPauseMs = 20000;
  static constexpr quint32 kStopPauseStepMs = 250;

  slave_host(slave_owner &owner, host_log &log, TStatusManager &status,
             std::string library_path = slave_library_path(), std::string data_dir = {});
  ~slave_host() override;
  slave_host(const slave_host &) = delete;
  slave_host &operator=(const slave_host &) = delete;

  // Starts the engine, or only hands it new parameters when neither
  // SlaveLocal nor the POS number changed. Throws slave_error when the
  // library lacks an export.
  void start_slave();
  void send_slave_params();
  void service_slave();
  // Runs the service step at the next turn of the event loop instead of at
  // the next tick: the engine has just been given bytes.
  void service_soon();
  // Stops the service timer and the UDP ports and unloads the engine.
  void stop_slave();
  // Services the engine until a service puts nothing out, or until the
  // deadline has passed. Needs no event loop.
  void service_until_quiet(const QDeadlineTimer &deadline);
  // The program stops, with no time left to wait for a pause: the engine's
  // clock moves on by kStopPauseMs, a step at a time, each step followed by
  // services until quiet. What the engine holds back until a pause (the
  // last lines of a receipt, a line without its end) comes out as at one.
  // The engine is told first, so that its script timers keep to the time
  // it is: none not yet due runs at the stop.
  void pass_pause(const QDeadlineTimer &deadline);
  // The clock the engine is given: the host's, and the pauses passed.
  quint32 engine_ticks() const;

  // The bytes of the engine's object with that identifier; empty when no
  // engine runs or it holds no such object.
  QByteArray get_object(const QByteArray &id) const;
  // The same object with its flags and description; nothing when get_object
  // would give no bytes.
  std::optional<engine_object> find_object(const QByteArray &id) const;
  // Copies at most "length" bytes of that object from "offset" into
  // "into"; the object's size, or -1 when get_object would give no bytes.
  qint64 read_object(const QByteArray &id, qint64 offset, char *into, qint64 length) const;
  // The field of an engine table (a global Lua variable), as the engine's
  // script state holds it; empty when no engine runs or there is none.
  QByteArray get_lua_value(const QByteArray &table, const QByteArray &field) const;
  // Sets a field of an engine table, making the variable a table first when
  // it holds none. Nothing when no engine runs.
  void put_lua_value(const QByteArray &table, const QByteArray &field, const QByteArray &value);
  // Makes the engine's global variable "name" a new, empty table.
  void clear_lua_table(const QByteArray &name);
  // A message by kind into the engine; false when none is running.
  bool pos_send(quint16 kind, const QByteArray &text);
  // Raises the named engine event; false when none is running.
  bool process_event(const QByteArray &name);
  // A message the engine sends (the posmsg callback).
  void host_posmsg(quint16 kind, const QByteArray &text) { emit engine_message(kind, text); }

  bool initialised() const { return slave_initialised; }
  const slave_library &library() const { return library_; }
  const ifparams_t &callbacks() const { return params_; }
  site_contact site_controller() const;
  quint16 bound_port(int index) const;
  const QString &broadcast_address() const { return mytxaddr; }
  QTimer &service_timer() { return slavetmr; }

  // The callbacks, reached by the engine through the one instance.
  int host_streamput(int stream, uint8_t c);
  void host_dbgmsg(uint8_t c);
  void host_netsend(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len);
  uint16_t host_netopen(uint16_t port);
  void host_event(uint8_t code);
  void host_render_text(const void *data, int len);
  void host_set_alert_image(const char *guid, const char *token);
  void host_display_alert_image(int start, int end, int cycle, const char *token, uint8_t cancel_btn);
  void host_track(const char *loc) { last_track_ = loc != nullptr ? loc : ""; }
  slave_owner &owner() { return owner_; }
  host_log &log() { return log_; }
  const std::string &data_dir() const { return datadir_; }
  // The engine's persistent values, in the data directory.
  persistent_store &persistent() { return persistent_; }

 signals:
  // Each service tick, before the engine runs (a pending enable is applied).
  void service_starting();
  // The engine has run: a tick or a datagram (the raw queue output steps).
  void serviced();
  // A host upgrade was downloaded (event 0).
  void upgrade_downloaded();
  // A message from the engine by kind, delivered at once: its handler may
  // call back into the engine.
  void engine_message(quint16 kind, const QByteArray &text);
  // A page for the renderer, as UTF-16 code units (low byte first).
  void render_text(const QByteArray &utf16);
  // A picture for the alert window of a token, which the first call for
  // the token creates: the bytes of the engine's object "guid", none when
  // the engine lacks it. An empty guid (and no bytes) empties the window.
  void alert_image(const QString &token, const QString &guid, const QByteArray &bitmap);
  // Pictures start to end of the token's alert window, cycling every
  // "cycle" ms; start -1 hides it.
  void alert_display(int start, int end, int cycle, const QString &token, bool cancel_btn);
  // The engine's filter has found a download (event 1): every alert window goes.
  void alerts_cleared();

 private:
  void fill_params();
  // An object where the engine holds it: its bytes stay valid only until
  // the engine runs again. Nothing when it holds none.
  struct object_view {
    const char *data = nullptr;
    qint64 length = 0;
    quint8 flags = 0;
    QByteArray description;
  };
  std::optional<object_view> view_object(const QByteArray &id) const;
  uint16_t bind_slave_port(uint16_t port);
  // Binds the engine's port at "index" again; whether it is bound.
  bool bind_port(std::size_t index, bool quiet);
  void retry_ports();
  void portUDPRead(QUdpSocket &socket);
  void slavetmrTimer();

  slave_owner &owner_;
  host_log &log_;
  TStatusManager &status_;
  std::string library_path_;
  std::string datadir_;  // handed to the engine, unchanged while it is loaded
  persistent_store persistent_;
  slave_library library_;
  ifparams_t params_{};
  bool slave_initialised = false;
  qint32 saved_pos_ = 0;
  int portcount = 0;
  std::array<std::unique_ptr<QUdpSocket>, 2> ports_;
  std::array<uint16_t, 2> requested_ports_{};  // as the engine asked for them
  QTimer port_retry_;
  QString mytxaddr = "255.255.255.255";
  QTimer slavetmr;
  bool streamed_ = false;  // the engine put out bytes during the last service step
  quint32 clock_ahead_ = 0;  // the pauses passed at a stop
  QByteArray pending_debug_;    // the debug line so far, up to kMaxDebugLineBytes
  qsizetype dropped_debug_ = 0;  // bytes of it past those
  bool pending_return_ = false;  // a carriage return came last: a line end, if a line feed follows
  std::string last_track_;
  mutable std::mutex site_lock_;
  site_contact site_;
};

// The POS number of the settings as the engine gets it (0 when not a number).
quint32 pos_number(const host_settings &settings);
// IPv4 text and number, first part in the highest byte; 0 for other text.
quint32 text_to_ip(const QString &text);
QString ip_to_text(quint32 addr);
// Binds "socket" to the Binding setting at "port"; when that fails, to the
// any-address, for this socket alone: the settings keep the Binding
// configured. Logs the outcome: a fallback with the address and port that
// failed, why, and what was bound instead; a failure (unless "quiet") with
// what the port is for ("purpose") and why, for both addresses when both
// failed. The address bound; null when none.
QHostAddress bind_to_binding(QUdpSocket &socket, const host_settings &settings, quint16 port, const QString &purpose,
                             host_log &log, bool quiet = false);
// The log line of a port "socket" could not bind: the port, what it is for,
// and that another program holds it, or else the system's reason.
QString bind_failure_text(quint16 port, const QString &purpose, const QAbstractSocket &socket);
// The log line of a port bound: the address and port, and what it is for.
QString bound_text(const QAbstractSocket &socket, const QString &purpose);
// The lines of a port that another program holds: tried again every
// slave_host::kBindRetryMs, and bound at last.
QString bind_retry_text(quint16 port, const QString &purpose);
QString bound_later_text(quint16 port, const QString &purpose);
// The broadcast address of the subnet of the address "bound" (the Binding
// setting's, with its Netmask); 255.255.255.255 for the any-address or
// none.
QString directed_broadcast(const host_settings &settings, const QHostAddress &bound);
