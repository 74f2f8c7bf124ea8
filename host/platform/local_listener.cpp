#include "host/platform/local_listener.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/platform/unix_address.h"

namespace platform {

namespace {

constexpr mode_t kSocketMode = 0600;

ino_t inode_of(const std::string &path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) ? info.st_ino : 0;
}

// Where the socket is bound before it listens: beside its place, under a
// name of this process. Empty when that name is too long for an address.
std::string staging_path(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::string staging = path.substr(0, name) + "." + path.substr(name) + "." + std::to_string(getpid());
  sockaddr_un address{};
  return unix_address(staging, address) ? staging : std::string();
}

}  // namespace

bool local_listener::listen(const std::string &path) {
  close();
  sockaddr_un address{};
  if (!unix_address(path, address)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bound, made this account's and listening under a name of its own, then
  // moved into place: a client that finds the file finds it listening, where
  // one that came between the bind and the listen would be refused. The
  // caller holds the one lock of the program that listens here, so a socket
  // found there is stale: the move takes its place.
  const std::string staging = staging_path(path);
  const std::string &bound = staging.empty() ? path : staging;
  unix_address(bound, address);
  if (inode_of(bound) != 0) unlink(bound.c_str());
  const bool listening = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                         chmod(bound.c_str(), kSocketMode) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
                         (staging.empty() || rename(staging.c_str(), path.c_str()) == 0);
  if (!listening) {
    const int error = errno;
    if (inode_of(bound) != 0) unlink(bound.c_str());
    ::close(fd);
    errno = error;
    return false;
  }
  fd_ = fd;
  path_ = path;
  inode_ = inode_of(path);
  return true;
}

void local_listener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Another program's socket that took the place meanwhile stays.
  if (inode_ != 0 && inode_of(path_) == inode_) unlink(path_.c_str());
  path_.clear();
  inode_ = 0;
}

local_listener::taken local_listener::take_client() {
  if (fd_ < 0) return {-1, EBADF};
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return {fd, 0};
  switch (errno) {
    // None waits, or the one that did has gone again.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return {-1, 0};
    default:
      return {-1, errno};
  }
}

bool peer_is_this_user(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

}  // namespace platform
