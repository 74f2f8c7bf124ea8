#include "bsp/npersist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/crc.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"

namespace {

constexpr const char *PERSIST_DIR = "persist/";
constexpr const char *PERSIST_PREFIX = "MESG";
constexpr uint32_t CHECK_SIZE = 2;
constexpr uint32_t LARGEST_FILE = UINT16_MAX + CHECK_SIZE;
constexpr int NAME_TRIES = 1000;  // microsecond steps tried for a free name

bool persist_path(const char *name, char *path, int len) {
  char sub[SLAVE_PATH_MAX];
  int n = std::snprintf(sub, sizeof sub, "%s%s", PERSIST_DIR, name);
  if (n < 0 || n >= static_cast<int>(sizeof sub)) return false;
  return slave_expanddataname(sub, path, len) != nullptr;
}

bool stored_name(const char *name) { return std::strncmp(name, PERSIST_PREFIX, std::strlen(PERSIST_PREFIX)) == 0; }

// A name is only a file name inside the directory: no separators, no dots first.
bool plain_name(const char *name) { return name[0] != '.' && !std::strchr(name, '/') && !std::strchr(name, '\\'); }

int stored_count() {
  char dir[SLAVE_PATH_MAX];
  if (!slave_expanddataname(PERSIST_DIR, dir, sizeof dir)) return NPERSIST_MAX_FILES;
  DIR *d = opendir(dir);
  if (!d) return 0;
  int n = 0;
  while (dirent *e = readdir(d))
    if (stored_name(e->d_name)) ++n;
  closedir(d);
  return n;
}

bool write_all(int fd, const uint8_t *p, uint32_t len) {
  while (len) {
    ssize_t n = ::write(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

// The whole file into a new heap block, when it is a stored message with a good check.
uint8_t *read_stored(const char *path, uint16_t *len) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  uint8_t *data = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(CHECK_SIZE) &&
      st.st_size <= static_cast<off_t>(LARGEST_FILE)) {
    auto size = static_cast<uint32_t>(st.st_size);
    data = static_cast<uint8_t *>(heap_alloc(size, HEAP_TAG));
    if (data && ::read(fd, data, size) == static_cast<ssize_t>(size) &&
        static_cast<uint16_t>(~crc_calculate(CRC_INIT, data, size - CHECK_SIZE)) == get_le16(data + size - CHECK_SIZE)) {
      *len = static_cast<uint16_t>(size - CHECK_SIZE);
    } else {
      heap_free(data, HEAP_TAG);
      data = nullptr;
    }
  }
  ::close(fd);
  return data;
}

// The stored messages in the folder open at `dir`, other than `keep`, and
// the oldest of them (names sort by the time they were stored).
int rejected_count(int dir, const char *keep, char (&oldest)[NPERSIST_NAME_MAX]) {
  oldest[0] = '\0';
  int fd = ::dup(dir);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (!stored_name(e->d_name) || std::strcmp(e->d_name, keep) == 0) continue;
    ++n;
    if (std::strlen(e->d_name) < sizeof oldest && (!oldest[0] || std::strcmp(e->d_name, oldest) < 0))
      std::strcpy(oldest, e->d_name);
  }
  closedir(d);
  return n;
}

// Removes the oldest until `name` fits within the bound. A file of the same
// name is replaced by the move and needs no room.
void make_room(int dir, const char *name, npersist_dropped_f dropped) {
  char oldest[NPERSIST_NAME_MAX];
  int n = rejected_count(dir, name, oldest);
  for (; n >= NPERSIST_MAX_REJECTED && oldest[0]; n = rejected_count(dir, name, oldest)) {
    if (::unlinkat(dir, oldest, 0) != 0) return;  // e.g. a folder of that name: kept, and no loop
    if (dropped) dropped(oldest);
  }
}

}  // namespace

void npersist_init() {
  char dir[SLAVE_PATH_MAX];
  if (!slave_expanddataname(PERSIST_DIR, dir, sizeof dir)) return;
  ::mkdir(dir, 0700);
}

// Named from the wall clock; a name already taken (two saves within one
// microsecond) moves on to the next microsecond.
int npersist_save(const npersist_t *pobj) {
  if (!pobj || !pobj->ptr || pobj->len == 0) return -1;
  if (stored_count() >= NPERSIST_MAX_FILES) return -1;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  uint8_t check[CHECK_SIZE];
  put_le16(check, static_cast<uint16_t>(~crc_calculate(CRC_INIT, pobj->ptr, pobj->len)));
  for (int i = 0; i < NAME_TRIES; ++i) {
    char name[NPERSIST_NAME_MAX];
    char path[SLAVE_PATH_MAX];
    std::snprintf(name, sizeof name, "%s_%08lx.%08lx", PERSIST_PREFIX, static_cast<unsigned long>(tv.tv_sec),
                  static_cast<unsigned long>(tv.tv_usec + i));
    if (!persist_path(name, path, sizeof path)) return -1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    bool ok = write_all(fd, pobj->ptr, pobj->len) && write_all(fd, check, CHECK_SIZE);
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path);
    return ok ? 0 : -1;
  }
  return -1;
}

int npersist_fetch_next(char *namebuf, int buflen, npersist_t *po, void **ctx) {
  if (!namebuf || buflen <= 0 || !po || !ctx) return -1;
  auto *d = static_cast<DIR *>(*ctx);
  if (!d) {
    char dir[SLAVE_PATH_MAX];
    if (!slave_expanddataname(PERSIST_DIR, dir, sizeof dir) || !(d = opendir(dir))) return -1;
    *ctx = d;
  }
  while (dirent *e = readdir(d)) {
    if (!stored_name(e->d_name) || static_cast<int>(std::strlen(e->d_name)) >= buflen) continue;
    char path[SLAVE_PATH_MAX];
    if (!persist_path(e->d_name, path, sizeof path)) continue;
    uint16_t len = 0;
    uint8_t *data = read_stored(path, &len);
    if (!data) continue;
    std::strcpy(namebuf, e->d_name);
    *po = {len, data};
    return 0;
  }
  npersist_close_scan(ctx);
  return -1;
}

void npersist_close_scan(void **ctx) {
  if (!ctx || !*ctx) return;
  closedir(static_cast<DIR *>(*ctx));
  *ctx = nullptr;
}

int npersist_delete(const char *name) {
  if (!name || !stored_name(name) || !plain_name(name)) return -1;
  char path[SLAVE_PATH_MAX];
  if (!persist_path(name, path, sizeof path)) return -1;
  return ::unlink(path) == 0 ? 0 : -1;
}

int npersist_reject(const char *name, npersist_dropped_f dropped) {
  if (!name || !stored_name(name) || !plain_name(name)) return -1;
  char dir[SLAVE_PATH_MAX];
  if (!slave_expanddataname(PERSIST_DIR, dir, sizeof dir)) return -1;
  int from = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0) return -1;
  ::mkdirat(from, NPERSIST_REJECTED_DIR, 0700);
  // Opened without following a link: a link planted in its place cannot
  // take the store's files anywhere else.
  int to = ::openat(from, NPERSIST_REJECTED_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int result = -1;
  struct stat st {};
  // Room is made only for a file that is there to move.
  if (to >= 0 && ::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    make_room(to, name, dropped);
    result = ::renameat(from, name, to, name) == 0 ? 0 : -1;
  }
  if (to >= 0) ::close(to);
  ::close(from);
  return result;
}
