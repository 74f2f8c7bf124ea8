#include "fake_engine/fake_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fake_engine {

namespace {

int bind_udp(const std::string &address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint32_t le(const std::string &s, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

void put(std::string &s, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

packet parse(const std::string &d) {
  packet p;
  const std::size_t a = d.find('\0');
  if (a == std::string::npos || a < 2) return p;
  const std::size_t b = d.find('\0', a + 1);
  if (b == std::string::npos || b - a - 1 < 2 || d.size() < b + 5) return p;
  p.destination = d.substr(0, a);
  p.source = d.substr(a + 1, b - a - 1);
  const uint32_t header = le(d, b + 1, 4);
  p.type = static_cast<int>(header >> 30);
  p.reset = (header >> 29) & 1;
  p.id = header & 0x1FFFFFFF;
  if (p.type == kAck) {
    p.valid = true;
    return p;
  }
  const std::size_t body = b + 5;
  if (d.size() < body + 8) return p;
  p.kind = static_cast<uint16_t>(le(d, body, 2));
  const uint32_t length = le(d, body + 2, 4);
  if (length > d.size() - body - 8) return p;
  p.payload = d.substr(body + 8, length);
  p.valid = crc16(p.payload) == le(d, body + 6, 2);
  return p;
}

}  // namespace

uint16_t crc16(const std::string &bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return crc;
}

std::string encode(const std::string &destination, const std::string &source, int type, bool reset, uint32_t id,
                   uint16_t kind, const std::string &payload) {
  std::string d = destination + '\0' + source + '\0';
  put(d, (id & 0x1FFFFFFF) | (static_cast<uint32_t>(type) << 30) | (reset ? 0x20000000u : 0u), 4);
  if (type == kAck) return d;
  put(d, kind, 2);
  put(d, static_cast<uint32_t>(payload.size()), 4);
  put(d, crc16(payload), 2);
  return d + payload;
}

engine::engine(options opts) : opts_(std::move(opts)) {
  sockets_[0] = bind_udp(opts_.listen, opts_.port);
  if (!opts_.answer.empty() && opts_.answer != opts_.listen) sockets_[1] = bind_udp(opts_.answer, opts_.port);
  thread_ = std::thread([this] { run(); });
}

engine::~engine() {
  stop_ = true;
  thread_.join();
  for (int fd : sockets_) {
    if (fd >= 0) ::close(fd);
  }
}

void engine::run() {
  while (!stop_) {
    pollfd fds[2];
    int n = 0;
    for (int fd : sockets_) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), 5) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      char buf[65536];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t got;
      while ((got = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len)) >= 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        take(fds[i].fd == sockets_[0] ? 0 : 1, std::string(buf, static_cast<std::size_t>(got)), text,
             ntohs(from.sin_port));
        from_len = sizeof from;
      }
    }
  }
}

void engine::take(int socket, const std::string &bytes, const std::string &from, uint16_t from_port) {
  packet p = parse(bytes);
  p.when = std::chrono::steady_clock::now();
  p.socket = socket;
  p.from = from;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    host_address_ = from;
    host_port_ = from_port;
    received_.push_back(p);
  }
  if (!p.valid || p.destination != name()) return;
  if (p.type == kMessage && acknowledge_messages) send_to_host(encode(p.source, name(), kAck, false, p.id, 0, {}));
  if (p.type == kStream && !p.payload.empty() && acknowledge_streams) {
    send_to_host(encode(p.source, name(), kStream, false, p.id, p.kind, {}));
  }
  if (p.kind == 2 && p.type == kUnacknowledged && p.payload.rfind("PING", 0) == 0 && answer_pings) {
    send_to_host(encode(p.source, name(), kUnacknowledged, false, 0, 2, opts_.pong));
  }
}

void engine::set_host(const std::string &address, uint16_t port) {
  const std::lock_guard<std::mutex> hold(lock_);
  host_address_ = address;
  host_port_ = port;
}

void engine::send(int type, uint16_t kind, const std::string &payload, uint32_t id, bool reset) {
  send_to_host(encode(host_name(), name(), type, reset, id, kind, payload));
}

void engine::send_raw(const std::string &datagram) { send_to_host(datagram); }

void engine::send_to_host(const std::string &datagram) {
  sockaddr_in to{};
  {
    const std::lock_guard<std::mutex> hold(lock_);
    to.sin_family = AF_INET;
    to.sin_port = htons(host_port_);
    inet_pton(AF_INET, host_address_.c_str(), &to.sin_addr);
  }
  const int fd = sockets_[1] >= 0 ? sockets_[1] : sockets_[0];
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::vector<packet> engine::received() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

std::vector<packet> engine::received(const std::function<bool(const packet &)> &which) const {
  std::vector<packet> out;
  for (const packet &p : received()) {
    if (which(p)) out.push_back(p);
  }
  return out;
}

void engine::clear() {
  const std::lock_guard<std::mutex> hold(lock_);
  received_.clear();
}

}  // namespace fake_engine
