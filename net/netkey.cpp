#include "net/netkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "bsp/debug.h"
#include "bsp/slavemain.h"
#include "net/net.h"

namespace {

constexpr int KEY_DIGITS = 2 * NET_KEY_SIZE;
constexpr int KEY_FILE_MAX = 128;  // the digits with room for line ends and spaces
constexpr mode_t GROUP_OR_OTHER = 077;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key's digits, or false for anything else in the text.
bool parse_key(const char *text, int len, uint8_t *key) {
  int digits = 0;
  for (int i = 0; i < len; ++i) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) continue;
    int v = hex_value(text[i]);
    if (v < 0 || digits >= KEY_DIGITS) return false;
    key[digits / 2] = static_cast<uint8_t>(digits % 2 ? key[digits / 2] | v : v << 4);
    ++digits;
  }
  return digits == KEY_DIGITS;
}

}  // namespace

int netkey_load() {
  net_set_secure_key(nullptr);
  char path[SLAVE_PATH_MAX];
  if (!slave_expanddataname(NET_KEY_FILE, path, sizeof path)) return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  char text[KEY_FILE_MAX];
  ssize_t n = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & GROUP_OR_OTHER)) {
    debug_write(0, "Link key ignored: %s must be a file only its owner can read\r\n", NET_KEY_FILE);
  } else {
    n = ::read(fd, text, sizeof text);
  }
  ::close(fd);
  uint8_t key[NET_KEY_SIZE];
  if (n < 0 || n >= static_cast<ssize_t>(sizeof text) || !parse_key(text, static_cast<int>(n), key)) {
    if (n >= 0) debug_write(0, "Link key ignored: %s does not hold 32 hexadecimal digits\r\n", NET_KEY_FILE);
    return -1;
  }
  net_set_secure_key(key);
  std::memset(key, 0, sizeof key);
  return 0;
}
