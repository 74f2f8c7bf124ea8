// An engine on another machine, for tests of the host's datagram link. It
// speaks the packet format on its own UDP sockets from a thread of its own,
// written from the wire format alone (no code shared with the host): it
// answers pings with a PONG text, acknowledges reliable messages and stream
// packets (or withholds the acknowledgements), sends packets of any type and
// kind, and records everything it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_engine {

enum : int { kMessage = 0, kStream = 1, kAck = 2, kUnacknowledged = 3 };

// One datagram that reached the engine.
struct packet {
  std::chrono::steady_clock::time_point when;
  int socket = 0;    // 0: the listening address, 1: the answering address
  std::string from;  // the sender's address
  bool valid = false;  // names, header, length and CRC all right
  std::string destination, source;
  int type = 0;
  bool reset = false;
  uint32_t id = 0;
  uint16_t kind = 0;
  std::string payload;
};

struct options {
  std::string listen;  // where the host's broadcasts arrive
  std::string answer;  // where it answers from (empty: the listening address)
  uint16_t port = 0;   // the link's port (McastPort)
  std::string pos_id = "1";
  std::string pong = "PONGv5.0.5 000000000007 3";
};

// The CRC-16 of the format, bit by bit.
uint16_t crc16(const std::string &bytes);
// One datagram of the format.
std::string encode(const std::string &destination, const std::string &source, int type, bool reset, uint32_t id,
                   uint16_t kind, const std::string &payload);

class engine {
 public:
  explicit engine(options opts);
  ~engine();
  engine(const engine &) = delete;
  engine &operator=(const engine &) = delete;

  bool started() const { return sockets_[0] >= 0; }
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> acknowledge_messages{true};
  std::atomic<bool> acknowledge_streams{true};

  // To the host at the address and port its datagrams came from (or, before
  // any came, the address set here), from the answering address.
  void set_host(const std::string &address, uint16_t port);
  void send(int type, uint16_t kind, const std::string &payload, uint32_t id, bool reset = false);
  void send_raw(const std::string &datagram);

  std::vector<packet> received() const;
  std::vector<packet> received(const std::function<bool(const packet &)> &which) const;
  void clear();

  std::string name() const { return "SLAVE" + opts_.pos_id; }
  std::string host_name() const { return "POS" + opts_.pos_id; }

 private:
  void run();
  void take(int socket, const std::string &bytes, const std::string &from, uint16_t from_port);
  void send_to_host(const std::string &datagram);

  options opts_;
  int sockets_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::vector<packet> received_;
  std::string host_address_;
  uint16_t host_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fake_engine
