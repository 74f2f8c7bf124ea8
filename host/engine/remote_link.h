// The host's end of the message link to its engine. With a local engine
// messages go through the library's exports and the link's UDP server only
// takes "EVENT:" datagrams from local programs; with an engine on another
// machine they travel as datagrams: reliable messages acknowledged and sent
// again, pings without acknowledgement, and both byte streams in numbered
// packets. It pings the engine, keeps the status manager's network flag and
// dispatches what the engine sends by kind. All on the GUI thread.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <array>
#include <optional>

#include "host/core/host_log.h"
#include "host/engine/host_messages.h"
#include "host/engine/remote_packet.h"
#include "host/core/settings.h"
#include "host/engine/slave_host.h"
#include "host/core/statusmgr.h"

// Host message kinds, the same both ways.
inline constexpr quint16 kKeyboardKind = 1;
inline constexpr quint16 kPingKind = 2;
inline constexpr quint16 kCommandKind = 3;
inline constexpr quint16 kWindowKind = 5;
inline constexpr quint16 kScanKind = 6;

// The stream rings the link fills and empties for an engine on another machine.
class stream_rings {
 public:
  virtual ~stream_rings() = default;
  // Bytes from the engine going out to this stream's side; false, and
  // nothing taken, when its ring has no room for all of them.
  virtual bool take_from_engine(int stream, const QByteArray &data) = 0;
  // The engine acknowledged the stream's last packet: the next may go.
  virtual void stream_acknowledged(int stream) = 0;
  // Bytes of this side that go round the engine to the other side; false,
  // and nothing taken, without room for all of them.
  virtual bool bypass(int stream, const QByteArray &data) = 0;
};

class remote_link : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSessions = 16;
  static constexpr int kSessionTimerMs = 80;
  static constexpr quint32 kResendAfterMs = 200;
  static constexpr int kTries = 3;
  static constexpr quint32 kPingAnswerMs = 2000;
  static constexpr int kIdRing = 16;  // keeps the last 15 ids received
  static constexpr quint32 kStreamIds = 8192;
  static constexpr int kStreamRetryMs = 50;
  static constexpr int kStreamRetryMaxMs = 10000;
  static constexpr char kEventPrefix[] = "EVENT:";
  // A port another program holds at the set-up is tried again this often.
  static constexpr int kBindRetryMs = slave_host::kBindRetryMs;

  remote_link(host_settings &settings, host_log &log, TStatusManager &status, slave_host &engine,
              host_messages &ui, QObject *parent = nullptr);
  ~remote_link() override;

  void set_rings(stream_rings *rings) { rings_ = rings; }

  // The port set-up: the UDP server is bound again (127.0.0.1 for a local
  // engine, the Binding setting for a remote one) at McastPort and, while
  // "enabled", the session and ping timers run and a ping goes at once;
  // until an engine answers it the POS's bytes go round the engine. A port
  // that cannot be bound is tried again every kBindRetryMs until it is
  // bound or the next set-up. Nothing is done when neither the arguments
  // nor the settings the link takes changed since the last set-up.
  void setup(bool enabled, int ping_seconds);
  // The program ends: nothing is sent or handled any more.
  void stop();

  // Keyboard or scan data: typed into the POS instead when the engine never
  // acknowledges it. False when it cannot be sent now (no engine, no answer
  // from a remote engine yet, every session slot in use).
  bool send_data(quint16 kind, const QByteArray &text);
  // Commands and operator answers: logged and dropped when never acknowledged.
  bool send_message(quint16 kind, const QByteArray &text);
  // A command of the commands window (kind 1, "/$-...").
  bool send_command(const QString &text);
  // An operator's answer, under the kind of the last window command.
  bool send_answer(const QByteArray &answer) { return send_message(last_popup_request_, answer); }
  // "PINGv" + version + " " + computer name; unanswered for 2 s it clears the network flag.
  void send_ping();
  // A message from the engine; id -1 (a local engine) skips the duplicate test.
  void handle_pos_message(quint16 kind, const QByteArray &text, bool reset, qint64 id, const QString &addr);

  // Stream packets to a remote engine (the port set's pump).
  bool stream_sending(int stream) const { return streams_.at(static_cast<std::size_t>(stream)).sending; }
  void stream_send_data(int stream, const QByteArray &data);
  // A packet still waiting for its acknowledgement goes round the engine
  // now; false when the other side has no room for it yet.
  bool bypass_in_flight(int stream);

  // The flag typed engine text gets a carriage return in front with (the
  // keyboard wedge sets it from the last scan).
  void set_cr_prefix(bool on) { CR_Prefix = on; }
  bool cr_prefix() const { return CR_Prefix; }
  quint16 last_popup_request() const { return last_popup_request_; }

  quint16 bound_port() const;
  const QString &broadcast_address() const { return mytxaddr; }
  // The engine that answered the ping; null until one did (and after it
  // stopped answering): messages then go to the broadcast address, as
  // pings always do.
  const QHostAddress &engine_address() const { return engine_addr_; }
  int sessions_in_use() const;
  bool ping_waiting() const { return ping_waiting_; }
  // Datagrams dropped for their length, names, header or CRC.
  quint64 malformed_datagrams() const { return malformed_; }
  // Datagrams dropped because they came from another address than the engine's.
  quint64 foreign_datagrams() const { return foreign_; }

 signals:
  // The engine's answer to a command (kind 3).
  void command_response(const QString &text);
  // Scan data from the engine for the serial scanner's output port.
  void scan_output(const QByteArray &scan);

 private:
  struct UDP_Session_Rec {
    bool used = false;
    QByteArray data;
    quint16 datatype = 0;
    quint32 id = 0;
    int retries = 0;
    quint32 tx_time = 0;
    bool retype = false;  // keyboard or scan data: typed into the POS when given up
  };
  struct stream_link {
    quint32 tx_id = 0;
    bool sending = false;
    bool reset = true;
    bool tx_packet_reset = false;
    qint64 last_rx_id = -1;
    QByteArray tx_data;
    QTimer retry_timer;
  };

  bool local() const { return settings_.slave_local; }
  QByteArray own_name() const;
  QByteArray engine_name() const;
  QHostAddress destination() const;
  bool send_to_slave(quint16 kind, const QByteArray &text, bool retype);
  bool send_packet(packet_type type, quint16 kind, const QByteArray &payload, quint32 id, bool reset,
                   const QHostAddress &to);
  void send_ack(const QByteArray &to_name, quint32 id, const QHostAddress &to);
  // Binds the UDP server; a failure is logged unless "quiet". Whether bound.
  bool bind_server(bool quiet);
  void retry_bind();
  QString server_purpose() const;
  void UDPServerRead();
  void read_datagram(const QByteArray &data, const QHostAddress &sender);
  // Runs the session timer while a message awaits its acknowledgement or a
  // ping its answer.
  void check_sessions();
  void session_timerTimer();
  void retry_sessions();
  void give_up(UDP_Session_Rec &slot);
  bool is_duplicate_id(quint32 id, bool reset);
  // "link_engine": the answer comes from the engine the link talks to (or
  // looks for); another engine's answer is registered, and takes nothing.
  void handle_pong(QString reply, const QString &addr, bool link_engine);
  void type_into_pos(const QByteArray &text);
  void stream_send_packet(int stream, const QByteArray &data, quint32 id, bool reset);
  void stream_receive_packet(const QByteArray &data, bool reset, quint32 id, int stream);
  void StreamTimerRetry(int stream);

  // What a set-up was asked for and took from the settings.
  struct link_setup {
    bool enabled;
    int ping_seconds;
    bool local;
    qint32 port;
    QString binding;
    QString netmask;
    QString pos_id;
    bool operator==(const link_setup &) const = default;
  };

  host_settings &settings_;
  host_log &log_;
  TStatusManager &status_;
  slave_host &engine_;
  host_messages &ui_;
  stream_rings *rings_ = nullptr;
  bool stopped_ = false;
  QUdpSocket UDPServ;
  QString mytxaddr = "255.255.255.255";
  QHostAddress engine_addr_;
  std::array<UDP_Session_Rec, kSessions> UDP_Sessions;
  std::array<quint32, kIdRing> id_ring{};
  int id_ring_head = 0;
  int id_ring_tail = 0;
  quint32 id_gen = 0;
  bool reset_flag = true;
  quint32 ping_time = 0;
  bool ping_waiting_ = false;
  bool pong_received = false;
  QString POS_Conflicts;
  int ping_fail_count = 0;
  quint16 last_popup_request_ = kWindowKind;
  bool CR_Prefix = false;
  std::array<stream_link, 2> streams_;
  QTimer session_timer;
  QTimer PingTimer;
  QTimer bind_retry_;
  std::optional<link_setup> applied_;
  quint64 malformed_ = 0;
  quint64 foreign_ = 0;
};
