#include "bsp/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "bsp/hex.h"
#include "bsp/wipe.h"
#include "bsp/work_meter.h"

namespace {

constexpr size_t KEY_FILE_MAX = 128;  // the digits with room for line ends and spaces
constexpr mode_t GROUP_OR_OTHER = 077;

bool parse_key(const char *text, size_t length, uint8_t *key, size_t size) {
  size_t digits = 0;
  for (size_t i = 0; i < length; ++i) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) continue;
    const int v = hex_digit_value(text[i]);
    if (v < 0 || digits >= 2 * size) return false;
    key[digits / 2] = static_cast<uint8_t>(digits % 2 ? key[digits / 2] | v : v << 4);
    ++digits;
  }
  return digits == 2 * size;
}

}  // namespace

key_file_status key_file_read(const char *path, uint8_t *key, size_t size, int *error) {
  if (error) *error = 0;
  work_meter_add(WORK_FILE_READ);  // read at each use: a script's crypt call pays for it
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = errno;
    return errno == ENOENT || errno == ENOTDIR ? key_file_status::missing : key_file_status::unopenable;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & GROUP_OR_OTHER)) {
    ::close(fd);
    return key_file_status::exposed;
  }
  char text[KEY_FILE_MAX];
  const ssize_t n = ::read(fd, text, sizeof text);
  if (n < 0 && error) *error = errno;
  ::close(fd);
  key_file_status status = key_file_status::ok;
  if (n < 0)
    status = key_file_status::unreadable;
  else if (static_cast<size_t>(n) >= sizeof text || !parse_key(text, static_cast<size_t>(n), key, size))
    status = key_file_status::malformed;
  secret_wipe(text, sizeof text);
  if (status != key_file_status::ok) secret_wipe(key, size);
  return status;
}
