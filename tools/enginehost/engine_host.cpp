#include "enginehost/engine_host.h"

#include "bsp/persistent_name.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace enginehost {

namespace fs = std::filesystem;

namespace {
EngineHost *active_host = nullptr;
}  // namespace

uint32_t loopback_address(const std::string &dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0;
  uint32_t addr = ntohl(a.s_addr);
  return (addr >> 24) == 127 ? addr : 0;
}

std::string dotted_address(uint32_t addr) {
  in_addr a{};
  a.s_addr = htonl(addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

namespace {
uint64_t monotonic_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

std::string default_library_path() {
#ifdef SLAVE_LIBRARY_PATH
  return SLAVE_LIBRARY_PATH;
#else
  return "libslave.so";
#endif
}

// The engine's callbacks carry no context: they reach the one active host.
struct Callbacks {
  static EngineHost &h() { return *active_host; }

  static int streamput(int stream, uint8_t c) {
    EngineHost &host = h();
    if (stream < 0 || stream > 1 || host.refuse_[stream]) return 0;
    host.output_[stream].push_back(static_cast<char>(c));
    if (stream == 1 && host.printer_) host.printer_->take(c, host.ticks_);
    return 1;
  }

  static void dbgmsg(uint8_t c) {
    EngineHost &host = h();
    if (c != '\n') {
      host.debug_partial_.push_back(static_cast<char>(c));
      return;
    }
    std::string line = std::move(host.debug_partial_);
    host.debug_partial_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (host.options_.echo_debug) std::fprintf(stderr, "%s\n", line.c_str());
    host.debug_lines_.push_back(std::move(line));
  }

  static void posmsg(uint16_t kind, const uint8_t *msg, uint16_t len) {
    h().posmsgs_.push_back({kind, std::string(reinterpret_cast<const char *>(msg), msg ? len : 0)});
    if (h().on_posmsg) h().on_posmsg(h().posmsgs_.back());
  }

  // Only to loopback addresses, and only from a port the engine opened.
  static void netsend(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len) {
    EngineHost &host = h();
    host.datagrams_.push_back({toport, fromport, addr, std::string(static_cast<const char *>(msg), msg ? len : 0)});
    auto socket = host.sockets_.find(fromport);
    if (socket == host.sockets_.end() || toport == 0 || (addr >> 24) != 127 || !msg) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toport);
    to.sin_addr.s_addr = htonl(addr);
    ::sendto(socket->second, msg, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }

  static uint16_t netopen(uint16_t port) {
    EngineHost &host = h();
    host.opened_ports_.push_back(port);
    if (host.bind_addr_) host.open_socket(port);
    return port;
  }

  static uint8_t upgradepol() { return h().options_.upgrade_policy; }
  static void event(uint8_t code) { h().events_.push_back(code); }
  static void unused_prop(uint8_t *, uint8_t *, int) {}
  static int allownewconfig() { return h().options_.allow_new_config; }
  static void dbgmsg2(const uint8_t *, const uint8_t *, int) {}

  static uint32_t getticks() {
    EngineHost &host = h();
    if (host.options_.real_clock) host.ticks_ = host.now();
    uint32_t t = host.ticks_;
    if (host.stall_armed_) {
      host.stall_armed_ = false;
      host.ticks_ += host.stall_ms_;
    }
    return t;
  }

  static void memtrack(const char *action, const void *p1, const void *p2, const char *loc, int size) {
    EngineHost &host = h();
    if (!action) action = "";
    if (host.options_.record_memtrack) host.memtrack_calls_.push_back({action, p1, p2, loc ? loc : "", size});
    // Called for every heap operation: the first letter tells the three apart.
    const bool alloc = action[0] == 'A' && std::strcmp(action, "ALLOC") == 0 && p1;
    const bool realloc = action[0] == 'R' && std::strcmp(action, "REALLOC") == 0 && p2;
    const bool free = action[0] == 'F' && std::strcmp(action, "FREE") == 0 && p1;
    if (!host.options_.track_live_blocks) {
      host.live_count_ += alloc ? 1 : 0;
      host.live_count_ -= free && host.live_count_ > 0 ? 1 : 0;
      return;
    }
    if (alloc) {
      host.live_blocks_[p1] = loc ? loc : "";
    } else if (realloc) {
      host.live_blocks_.erase(p1);
      host.live_blocks_[p2] = loc ? loc : "";
    } else if (free) {
      host.live_blocks_.erase(p1);
    }
  }

  // Called many times a pass: compared without measuring the text first.
  static void track(const char *loc) {
    EngineHost &host = h();
    if (!loc) loc = "";
    if (host.on_track) host.on_track(loc);
    if (!host.stall_marker_.empty() && host.stall_marker_ == loc) host.stall_armed_ = true;
    if (loc[0] == 'p' && std::strcmp(loc, "poll end") == 0) ++host.passes_in_last_service_;
    if (host.options_.record_track) host.track_markers_.emplace_back(loc);
  }

  static void set_persistent(const char *name, const char *value) {
    if (!persistent_name_ok(name)) return;
    if (h().on_set_persistent) h().on_set_persistent(name);
    h().set_persistent(name, value ? value : "");
  }

  static void get_persistent(const char *name, char *buf, int buflen) {
    if (!buf || buflen <= 0 || !persistent_name_ok(name)) return;
    fs::path file = fs::path(h().data_dir_) / "var" / name;
    if (!fs::exists(file)) return;
    std::string value = h().persistent(name);
    size_t n = std::min(value.size(), static_cast<size_t>(buflen - 1));
    std::memcpy(buf, value.data(), n);
    buf[n] = '\0';
  }

  static void render_image(const void *data, int len) {
    h().rendered_images_.emplace_back(static_cast<const char *>(data), data && len > 0 ? len : 0);
  }

  static void render_text(const void *text, int len) {
    h().rendered_texts_.emplace_back(static_cast<const char16_t *>(text), text && len > 0 ? len : 0);
  }

  static void set_alert_image(const char *guid, const char *token) {
    h().alert_images_.push_back({guid ? guid : "", token ? token : ""});
  }

  static void display_alert_image(int index_start, int index_end, int cycle_time, const char *token,
                                  uint8_t cancel_btn) {
    h().alert_displays_.push_back({index_start, index_end, cycle_time, token ? token : "", cancel_btn});
  }
};

EngineHost::EngineHost(Options options) : options_(std::move(options)), ticks_(options_.start_ticks) {
  if (active_host) throw std::logic_error("one EngineHost at a time");
  std::string path = options_.library.empty() ? default_library_path() : options_.library;
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) throw std::runtime_error(std::string("cannot load engine: ") + dlerror());
#define ENGINEHOST_BIND(name, result, params)                                  \
  exports_.name = reinterpret_cast<name##_f>(dlsym(library_, #name));          \
  if (!exports_.name) {                                                        \
    dlclose(library_);                                                         \
    throw std::runtime_error("engine export missing: " #name);                 \
  }
  SLAVE_EXPORTS(ENGINEHOST_BIND)
#undef ENGINEHOST_BIND

  if (options_.data_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "enginehost-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      dlclose(library_);
      throw std::runtime_error("cannot create a data directory");
    }
    data_dir_ = tmpl;
    own_data_dir_ = true;
  } else {
    data_dir_ = options_.data_dir;
    fs::create_directories(data_dir_);
  }
  if (!options_.net_bind.empty()) {
    bind_addr_ = loopback_address(options_.net_bind);
    if (!bind_addr_) {
      dlclose(library_);
      throw std::invalid_argument("the engine's UDP ports open only on a 127.x.x.x address: " + options_.net_bind);
    }
  }
  clock_origin_ms_ = monotonic_ms();
  if (data_dir_.back() != '/') data_dir_ += '/';
  fs::create_directories(fs::path(data_dir_) / "var");
  active_host = this;
}

EngineHost::~EngineHost() {
  if (started_ && !stopped_) stop();
  close_sockets();
  dlclose(library_);
  if (own_data_dir_) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
  active_host = nullptr;
}

ifparams_t EngineHost::callbacks() const {
  ifparams_t r{};
  r.streamput = Callbacks::streamput;
  r.dbgmsg = Callbacks::dbgmsg;
  r.posmsg = Callbacks::posmsg;
  r.netsend = Callbacks::netsend;
  r.netopen = Callbacks::netopen;
  r.upgradepol = Callbacks::upgradepol;
  r.event = Callbacks::event;
  r.readprop = Callbacks::unused_prop;
  r.writeprop = Callbacks::unused_prop;
  r.allownewconfig = Callbacks::allownewconfig;
  r.dbgmsg2 = Callbacks::dbgmsg2;
  r.pos_id = options_.pos_id;
  r.version = options_.version;
  r.datadir = data_dir_.c_str();
  r.getticks = Callbacks::getticks;
  r.memtrack = Callbacks::memtrack;
  r.track = Callbacks::track;
  r.set_persistent = Callbacks::set_persistent;
  r.get_persistent = Callbacks::get_persistent;
  r.render_image = Callbacks::render_image;
  r.render_text = Callbacks::render_text;
  r.set_alert_image = Callbacks::set_alert_image;
  r.display_alert_image = Callbacks::display_alert_image;
  return r;
}

void EngineHost::start(const slaveparam_t &params) { start(callbacks(), params); }

void EngineHost::start(const ifparams_t &record, const slaveparam_t &params) {
  exports_.slaveinit(record);
  exports_.slave_setparams(params);
  started_ = true;
  stopped_ = false;  // a start after a stop is stopped again in the end
}

void EngineHost::stop() {
  exports_.slaveterminate();
  stopped_ = true;
  close_sockets();
}

void EngineHost::open_socket(uint16_t port) {
  if (sockets_.count(port)) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot create a UDP socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(bind_addr_);
  // Beside a terminal of this machine that holds the port on every address
  // (its host binds 0.0.0.0 so), as the host's own sockets allow.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind UDP " + dotted_address(bind_addr_) + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  sockets_[port] = fd;
}

void EngineHost::close_sockets() {
  for (auto &[port, fd] : sockets_) ::close(fd);
  sockets_.clear();
}

int EngineHost::receive_datagrams() {
  if (sockets_.empty()) return 0;
  constexpr size_t largest_datagram = 65535;
  static thread_local std::vector<char> buf(largest_datagram);  // no zeroing of 64 KiB every step
  int count = 0;
  for (auto &[port, fd] : sockets_) {
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) break;
      exports_.slave_net_rx(ntohs(from.sin_port), port, ntohl(from.sin_addr.s_addr), buf.data(),
                            static_cast<uint16_t>(n));
      service();
      ++count;
    }
  }
  datagrams_received_ += count;
  return count;
}

// Without an opened socket the poll only waits.
int EngineHost::poll_sockets(int timeout_ms) {
  std::vector<pollfd> fds;
  for (auto &[port, fd] : sockets_) fds.push_back({fd, POLLIN, 0});
  return ::poll(fds.data(), fds.size(), timeout_ms);
}

bool EngineHost::datagram_waiting(int timeout_ms) { return !sockets_.empty() && poll_sockets(timeout_ms) > 0; }

// On the real clock a step lasts its time, and a datagram cuts the wait short.
void EngineHost::wait_for_step() { poll_sockets(static_cast<int>(options_.step_ms)); }

void EngineHost::stall_step(std::string marker, uint32_t ms) {
  stall_marker_ = std::move(marker);
  stall_ms_ = ms;
}

void EngineHost::feed(int stream, std::string_view bytes) {
  if (pending(stream) == 0) next_byte_due_[stream] = ticks_;
  pending_[stream].append(bytes);
}

void EngineHost::offer_input() {
  for (int stream = 0; stream < 2; ++stream) {
    std::string &in = pending_[stream];
    size_t &pos = pending_pos_[stream];
    while (pos < in.size()) {
      if (options_.ms_per_byte && static_cast<int32_t>(ticks_ - next_byte_due_[stream]) < 0) break;
      if (!exports_.slave_stream_to_slave(stream, static_cast<uint8_t>(in[pos]))) break;
      ++pos;
      next_byte_due_[stream] += options_.ms_per_byte;
    }
    if (pos == in.size()) {
      in.clear();
      pos = 0;
    }
  }
}

void EngineHost::service() {
  passes_in_last_service_ = 0;
  exports_.slaveservice();
}

void EngineHost::step() {
  if (printer_) feed(1, printer_->replies_due(ticks_));
  receive_datagrams();
  offer_input();
  service();
  if (options_.real_clock)
    wait_for_step();
  else
    advance(options_.step_ms);
}

uint32_t EngineHost::now() const {
  if (!options_.real_clock) return ticks_;
  return options_.start_ticks + static_cast<uint32_t>(monotonic_ms() - clock_origin_ms_);
}

void EngineHost::run_for(uint32_t ms) {
  uint32_t until = now() + ms;
  while (static_cast<int32_t>(until - now()) > 0) step();
}

size_t EngineHost::activity() const {
  return output_[0].size() + output_[1].size() + posmsgs_.size() + events_.size() + rendered_texts_.size() +
         rendered_images_.size() + alert_images_.size() + alert_displays_.size();
}

bool EngineHost::run_until_idle(uint32_t quiet_ms, uint32_t limit_ms) {
  uint32_t start = now();
  uint32_t last_activity_at = start;
  size_t seen = activity();
  while (now() - start < limit_ms) {
    step();
    size_t now_seen = activity();
    if (now_seen != seen || pending(0) || pending(1) || (printer_ && printer_->replies_waiting())) {
      seen = now_seen;
      last_activity_at = now();
    } else if (now() - last_activity_at >= quiet_ms) {
      return true;
    }
  }
  return false;
}

bool EngineHost::has_debug_line(std::string_view line) const {
  for (const auto &l : debug_lines_)
    if (l == line) return true;
  return false;
}

std::string EngineHost::persistent(const std::string &name) const {
  return file_text(fs::path(data_dir_) / "var" / name);
}

void EngineHost::set_persistent(const std::string &name, const std::string &value) {
  write_file(fs::path(data_dir_) / "var" / name, value);
}

}  // namespace enginehost
