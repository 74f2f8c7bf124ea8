// The address of a Unix socket at a path, for bind and connect.
#pragma once

#include <cstring>
#include <string>
#include <sys/un.h>

namespace platform {

// False when the path is empty or too long for an address.
inline bool unix_address(const std::string &path, sockaddr_un &address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace platform
