#include "site_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/bytes.h"

namespace sitepeer {

namespace {

constexpr uint16_t ACK_FLAG = 0x8000;
constexpr uint16_t FRAGMENT_FLAG = 0x4000;
constexpr uint16_t TYPE_PING = 2, TYPE_PONG = 3, TYPE_REGISTERED = 1;

std::string le16(uint16_t v) {
  std::string s;
  append_le16(s, v);
  return s;
}

uint16_t le16_at(const std::string &s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

sockaddr_in socket_address(const std::string &address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::invalid_argument(address);
  return a;
}

}  // namespace

AddressPair fresh_addresses() {
  std::random_device rd;
  std::uniform_int_distribution<int> part(1, 254);
  std::string net = "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + ".";
  return {net + "1", net + "2", net + "3"};
}

Peer::Peer(const std::string &address, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = socket_address(address, port);
  // Beside a terminal of this machine that holds the port on every address.
  const int reuse = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind " + address + ": " + why);
  }
}

Peer::~Peer() { ::close(fd_); }

void Peer::send_to(const std::string &address, const std::string &datagram, uint16_t port) const {
  sockaddr_in a = socket_address(address, port);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

bool Peer::wait_readable(int timeout_ms) const {
  pollfd fd{fd_, POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) > 0;
}

std::vector<std::string> Peer::receive() const {
  std::vector<std::string> got;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) break;
    got.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

std::string message(uint16_t type, const std::string &payload) {
  return le16(type) + le16(static_cast<uint16_t>(payload.size())) + payload;
}

std::string unreliable(uint16_t type, const std::string &payload) { return le16(0) + message(type, payload); }

std::string reliable(uint16_t id, uint16_t type, const std::string &payload) { return le16(id) + message(type, payload); }

std::string fragment(uint16_t id, uint16_t unique, uint16_t number, const std::string &piece) {
  return le16(static_cast<uint16_t>(id | FRAGMENT_FLAG)) + le16(unique) + le16(number) +
         le16(static_cast<uint16_t>(piece.size())) + piece;
}

std::string ack(uint16_t id) { return le16(static_cast<uint16_t>(id | ACK_FLAG)); }
std::string ping() { return unreliable(TYPE_PING); }
std::string pong() { return unreliable(TYPE_PONG); }
std::string registered(uint16_t trans_id, uint16_t frag_id) {
  return unreliable(TYPE_REGISTERED, le16(trans_id) + le16(frag_id));
}

Packet parse(const std::string &d) {
  Packet p;
  if (d.size() < 2) return p;
  uint16_t hdr = le16_at(d, 0);
  p.id = hdr & 0x3FFF;
  p.is_ack = hdr & ACK_FLAG;
  p.is_fragment = hdr & FRAGMENT_FLAG;
  if (p.is_fragment && d.size() >= 8) {
    p.unique = le16_at(d, 2);
    p.number = le16_at(d, 4);
    p.body = d.substr(8);
  } else if (!p.is_ack) {
    p.body = d.substr(2);
    if (p.body.size() >= 2) p.type = le16_at(p.body, 0);
  }
  return p;
}

bool is_ping(const std::string &d) { return d.size() == 6 && d == ping(); }

}  // namespace sitepeer
