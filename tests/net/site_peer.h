// A site controller's socket on loopback for the link tests: it binds
// ADDR:22271 and sends and receives raw datagrams, and it builds the link's
// datagrams byte by byte from their layout, apart from the engine's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sitepeer {

constexpr uint16_t SITE_PORT = 22271;

// A fresh pair of loopback addresses 127.x.y.1 (engine) and 127.x.y.2 (site
// controller), so that tests running at once never share a port.
struct AddressPair {
  std::string engine, server, other;  // other: 127.x.y.3, a second controller
};
AddressPair fresh_addresses();

class Peer {
 public:
  // Binds address:port; throws when it cannot.
  explicit Peer(const std::string &address, uint16_t port = SITE_PORT);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  void send_to(const std::string &address, const std::string &datagram, uint16_t port = SITE_PORT) const;
  std::vector<std::string> receive() const;  // everything waiting, without blocking
  // Waits, at most `timeout_ms` of real time, for a datagram; false when none came.
  bool wait_readable(int timeout_ms) const;

 private:
  int fd_;
};

// Datagrams of the link.
std::string message(uint16_t type, const std::string &payload);
std::string unreliable(uint16_t type, const std::string &payload = "");
std::string reliable(uint16_t id, uint16_t type, const std::string &payload = "");
std::string fragment(uint16_t id, uint16_t unique, uint16_t number, const std::string &piece);
std::string ack(uint16_t id);
std::string ping();
std::string pong();
std::string registered(uint16_t trans_id, uint16_t frag_id);

// What a datagram from the engine holds.
struct Packet {
  uint16_t id = 0;
  bool is_ack = false, is_fragment = false;
  uint16_t type = 0;  // of a whole message
  uint16_t unique = 0, number = 0;
  std::string body;  // the message (whole) or the piece (fragment)
};
Packet parse(const std::string &datagram);
bool is_ping(const std::string &datagram);

}  // namespace sitepeer
