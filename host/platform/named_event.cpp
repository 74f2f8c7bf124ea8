#include "host/platform/named_event.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/platform/paths.h"
#include "host/platform/unix_address.h"

namespace platform {
namespace {

constexpr mode_t kSocketMode = 0660;
constexpr char kEventSuffix[] = ".event";

int datagram_socket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Whether a process still reads the socket at this address.
bool listener_alive(const sockaddr_un &address) {
  const int fd = datagram_socket();
  if (fd < 0) return false;
  const bool alive =
      connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return alive;
}

}  // namespace

std::string named_event_path(const std::string &name) {
  return object_path(name, kEventSuffix, object_folder::existing);
}

bool named_event::create(const std::string &name) {
  close();
  sockaddr_un address;
  const std::string path = object_path(name, kEventSuffix);
  if (!unix_address(path, address)) return false;
  const int fd = datagram_socket();
  if (fd < 0) return false;
  const auto *raw = reinterpret_cast<const sockaddr *>(&address);
  int bound = bind(fd, raw, sizeof address);
  if (bound != 0 && errno == EADDRINUSE && !listener_alive(address)) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
    bound = bind(fd, raw, sizeof address);
  }
  if (bound != 0 || chmod(path.c_str(), kSocketMode) != 0) {
    if (bound == 0) unlink(path.c_str());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

wait_result named_event::wait(int timeout_ms, std::uint8_t *bits) {
  if (fd_ < 0) return wait_result::failed;
  pollfd entry{fd_, POLLIN, 0};
  const int ready = poll(&entry, 1, timeout_ms);
  if (ready == 0) return wait_result::timeout;
  if (ready < 0) return errno == EINTR ? wait_result::timeout : wait_result::failed;
  // Every set that has queued up counts as one.
  std::uint8_t byte = 0;
  bool any = false;
  while (recv(fd_, &byte, sizeof byte, MSG_DONTWAIT) >= 0) {
    any = true;
    if (bits != nullptr) *bits |= byte;
  }
  return any ? wait_result::set : wait_result::timeout;
}

void named_event::close() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool named_event_waited_on(const std::string &name) {
  sockaddr_un address;
  return unix_address(named_event_path(name), address) && listener_alive(address);
}

bool set_named_event(const std::string &name, std::uint8_t bits) {
  sockaddr_un address;
  if (!unix_address(named_event_path(name), address)) return false;
  const int fd = datagram_socket();
  if (fd < 0) return false;
  const bool sent = sendto(fd, &bits, sizeof bits, MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr *>(&address), sizeof address) == 1 ||
                    errno == EAGAIN;  // a full queue holds sets already: the event is set
  ::close(fd);
  return sent;
}

}  // namespace platform
