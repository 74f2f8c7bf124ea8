#include "host/platform/named_mutex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/platform/paths.h"

namespace platform {
namespace {

constexpr mode_t kLockFileMode = 0660;

constexpr char kLockSuffix[] = ".lock";
// mutex_exists() holds a shared lock for an instant: a creator that meets it
// tries again before it believes the mutex is held. On a loaded machine a
// looker can be put to sleep inside that instant, so the creator keeps
// trying for 100 ms.
constexpr int kCreateTries = 50;
constexpr useconds_t kCreateRetryUs = 2000;

int open_lock_file(const std::string &name) {
  const std::string path = object_path(name, kLockSuffix);
  if (path.empty()) return -1;
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
}

}  // namespace

mutex_result named_mutex::create(const std::string &name) {
  release();
  const int fd = open_lock_file(name);
  if (fd < 0) return mutex_result::failed;
  int tries = kCreateTries;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK && --tries > 0) {
      usleep(kCreateRetryUs);
      continue;
    }
    close(fd);
    return error == EWOULDBLOCK ? mutex_result::exists : mutex_result::failed;
  }
  fd_ = fd;
  return mutex_result::acquired;
}

void named_mutex::release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
}

std::string mutex_problem(const std::string &name) {
  const std::string folder = object_dir_problem(name.starts_with(kGlobalPrefix));
  if (!folder.empty()) return folder;
  const std::string path = object_path(name, kLockSuffix);
  if (path.empty()) return "\"" + name + "\" is no name for a lock file";
  const int fd = open_lock_file(name);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  return "its lock file " + path + " cannot be opened (" + std::strerror(errno) + "); remove it or set "
         "TAVOLY_RUNTIME_DIR to a folder of this account";
}

bool mutex_exists(const std::string &name) {
  // Without its file nobody holds the mutex: looking makes neither folder nor file.
  const std::string path = object_path(name, kLockSuffix, object_folder::existing);
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is enough to see an exclusive holder, and it is let go at once.
  const bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy;
}

}  // namespace platform
