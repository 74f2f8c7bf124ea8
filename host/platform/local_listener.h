// A listening Unix stream socket at a path, for other programs of this
// account. Taking clients is the caller's, one at a time and without
// waiting: a client that cannot be taken (no descriptor left) leaves the
// socket listening and its file in place, where the toolkit's own local
// server closes itself and removes the file for good.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

class local_listener {
 public:
  local_listener() = default;
  local_listener(const local_listener &) = delete;
  local_listener &operator=(const local_listener &) = delete;
  ~local_listener() { close(); }

  // Listens at "path", for this account only, taking the place of a socket
  // left there. False (and errno) on failure.
  bool listen(const std::string &path);
  // Stops listening and removes the socket's file, when it is still this one's.
  void close();
  bool listening() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  struct taken {
    int fd = -1;    // the client's connected, non-blocking socket
    int error = 0;  // when no client was taken: 0 none waits, else why
  };
  taken take_client();

 private:
  int fd_ = -1;
  std::string path_;
  ino_t inode_ = 0;
};

// Whether the peer of a connected local socket runs as this account.
bool peer_is_this_user(int fd);

}  // namespace platform
