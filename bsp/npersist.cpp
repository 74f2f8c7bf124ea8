#include "bsp/npersist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/crc.h"
#include "bsp/debug.h"
#include "bsp/file_replace.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"

namespace {

constexpr const char *PERSIST_DIR = "persist/";
constexpr const char *PERSIST_PREFIX = "MESG";
// Where a message is written before it is renamed into place: no stored
// name, so a file cut short there is never taken for a message.
constexpr const char *NEW_FILE = ".MESG.new";
constexpr uint32_t CHECK_SIZE = 2;
constexpr uint32_t LARGEST_FILE = UINT16_MAX + CHECK_SIZE;
constexpr int NAME_TRIES = 1000;  // microsecond steps tried for a free name
constexpr uint32_t KIB = 1024;

// A walk keeps the oldest names it meets: one walk of the folder serves
// this many messages.
constexpr int BATCH = 256;
// What one poll of a walk may do: entries looked at, and of them files
// read whole (the count at start checks each file).
constexpr int ENTRIES_PER_POLL = 512;
constexpr int READS_PER_POLL = 32;
// Files a fetch reads before it lets the poll go on (a batch of damaged ones).
constexpr int READS_PER_FETCH = 16;
// Once a round has handed out the newest, the next starts from the oldest
// left after this long: those that stayed (refused, and kept where they
// could not be moved aside) are sent again at this pace, and a file put
// back by hand is found. A save meanwhile is handed out at once.
constexpr timer_val_t ROUND_PAUSE_MS = 30000;

uint64_t bound = NPERSIST_BOUND_BYTES;
uint64_t stored_bytes;  // the counted size of the good stored messages
uint32_t stored_count;  // and how many they are
// The count at start: the good files named before the count began (those
// saved since are counted as they are saved).
bool counted;
uint64_t found_at_start;
uint32_t found_count_at_start;
char count_mark[NPERSIST_NAME_MAX];
// The time in the last name given: each save is named after it, so that
// names follow the order of saving even when the wall clock steps back or
// two saves share a microsecond.
struct stamp_t {
  unsigned long seconds, micros;
};
stamp_t last_stamp;

DIR *walk;
bool walk_counts;  // this walk is the count at start
// Messages are handed out in rounds, oldest first; this round has handed
// out those named up to `cursor`.
char cursor[NPERSIST_NAME_MAX];
bool round_over;  // the last walk found nothing past the cursor
timer_val_t round_over_since;
bool saved_since_walk;

// The walk's oldest names: slot numbers kept as a heap with the newest on
// top while walking, then in order as the batch.
char slots[BATCH][NPERSIST_NAME_MAX];
int order[BATCH];
int found;
int batch_size, batch_next;

bool near_told, full_told, failure_told;

bool persist_path(const char *name, char *path, int len) {
  char sub[SLAVE_PATH_MAX];
  int n = std::snprintf(sub, sizeof sub, "%s%s", PERSIST_DIR, name);
  if (n < 0 || n >= static_cast<int>(sizeof sub)) return false;
  return slave_expanddataname(sub, path, len) != nullptr;
}

bool stored_name(const char *name) { return std::strncmp(name, PERSIST_PREFIX, std::strlen(PERSIST_PREFIX)) == 0; }

// A name is only a file name inside the directory: no separators, no dots first.
bool plain_name(const char *name) { return name[0] != '.' && !std::strchr(name, '/') && !std::strchr(name, '\\'); }

bool may_hold_message(uint64_t size) { return size > CHECK_SIZE && size <= LARGEST_FILE; }

uint64_t counted_size(uint64_t size) { return (size + NPERSIST_BLOCK_BYTES - 1) / NPERSIST_BLOCK_BYTES * NPERSIST_BLOCK_BYTES; }

unsigned long kib(uint64_t bytes) { return static_cast<unsigned long>(bytes / KIB); }

uint64_t near_mark() { return bound / 4 * 3; }

// Said once as the store grows: again only after it has fallen to half.
void tell_growth() {
  if (near_told || stored_bytes < near_mark()) return;
  near_told = true;
  debug_write(DEBUG_ALWAYS,
              "Stored requests take %lu KiB in persist/, near their bound of %lu KiB: past it new ones are not "
              "kept\r\n",
              kib(stored_bytes), kib(bound));
}

void uncount(uint64_t size) {
  const uint64_t n = counted_size(size);
  stored_bytes = stored_bytes > n ? stored_bytes - n : 0;
  if (stored_count > 0) --stored_count;
  if (stored_bytes < bound / 2) near_told = full_told = false;
}

// The bytes of an open file and whether they are a message under a good check.
bool read_checked(int fd, uint8_t *data, uint32_t size) {
  return ::read(fd, data, size) == static_cast<ssize_t>(size) &&
         static_cast<uint16_t>(~crc_calculate(CRC_INIT, data, size - CHECK_SIZE)) ==
             get_le16(data + size - CHECK_SIZE);
}

// Opens a stored file that may hold a message; its size in *size.
int open_stored(const char *path, uint32_t *size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !may_hold_message(static_cast<uint64_t>(st.st_size))) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<uint32_t>(st.st_size);
  return fd;
}

// The whole file into a new heap block, when it is a stored message with a good check.
uint8_t *read_stored(const char *path, uint16_t *len) {
  uint32_t size = 0;
  int fd = open_stored(path, &size);
  if (fd < 0) return nullptr;
  auto *data = static_cast<uint8_t *>(heap_alloc(size, HEAP_TAG));
  if (data && read_checked(fd, data, size)) {
    *len = static_cast<uint16_t>(size - CHECK_SIZE);
  } else {
    heap_free(data, HEAP_TAG);
    data = nullptr;
  }
  ::close(fd);
  return data;
}

// The size of a stored file with a good check; 0 for any other.
uint32_t good_file_size(const char *path) {
  static uint8_t data[LARGEST_FILE];
  uint32_t size = 0;
  int fd = open_stored(path, &size);
  if (fd < 0) return 0;
  const bool good = read_checked(fd, data, size);
  ::close(fd);
  return good ? size : 0;
}

bool newer_slot(int a, int b) { return std::strcmp(slots[a], slots[b]) < 0; }

// Keeps `name` when it is among the BATCH oldest met so far.
void keep_if_oldest(const char *name) {
  if (found < BATCH) {
    std::strcpy(slots[found], name);
    order[found] = found;
    ++found;
    std::push_heap(order, order + found, newer_slot);
    return;
  }
  if (std::strcmp(name, slots[order[0]]) >= 0) return;
  std::pop_heap(order, order + BATCH, newer_slot);
  std::strcpy(slots[order[BATCH - 1]], name);
  std::push_heap(order, order + BATCH, newer_slot);
}

void make_name(char (&name)[NPERSIST_NAME_MAX], stamp_t stamp) {
  std::snprintf(name, sizeof name, "%s_%08lx.%08lx", PERSIST_PREFIX, stamp.seconds, stamp.micros);
}

stamp_t wall_stamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {static_cast<unsigned long>(tv.tv_sec), static_cast<unsigned long>(tv.tv_usec)};
}

// The wall clock's time, or the microsecond after the last name's when
// that is not later.
stamp_t next_stamp() {
  const stamp_t now = wall_stamp();
  if (now.seconds > last_stamp.seconds || (now.seconds == last_stamp.seconds && now.micros > last_stamp.micros))
    return now;
  return {last_stamp.seconds, last_stamp.micros + 1};
}

void start_walk(bool counts) {
  if (round_over && timer_elapsed(round_over_since) >= ROUND_PAUSE_MS) cursor[0] = '\0';
  round_over = false;
  char dir[SLAVE_PATH_MAX];
  if (!slave_expanddataname(PERSIST_DIR, dir, sizeof dir) || !(walk = opendir(dir))) {
    if (counts) counted = true;  // nothing there to count
    return;
  }
  walk_counts = counts;
  found = 0;
  batch_size = batch_next = 0;
  saved_since_walk = false;
}

void end_walk() {
  closedir(walk);
  walk = nullptr;
  if (walk_counts) {
    walk_counts = false;
    counted = true;
    stored_bytes += found_at_start;
    stored_count += found_count_at_start;
    tell_growth();
  }
  std::sort_heap(order, order + found, newer_slot);
  batch_size = found;
  batch_next = 0;
  if (found > 0) return;
  round_over = true;
  round_over_since = timer_ticks();
}

// A name the walk takes: a stored message's, not handed out this round.
bool walk_takes(const dirent *e) {
  if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) return false;
  const char *name = e->d_name;
  if (!stored_name(name) || std::strlen(name) >= NPERSIST_NAME_MAX) return false;
  return walk_counts || !cursor[0] || std::strcmp(name, cursor) > 0;
}

void walk_slice() {
  int reads = 0;
  for (int seen = 0; seen < ENTRIES_PER_POLL && reads < READS_PER_POLL; ++seen) {
    const dirent *e = readdir(walk);
    if (!e) {
      end_walk();
      return;
    }
    if (!walk_takes(e)) continue;
    if (walk_counts) {
      char path[SLAVE_PATH_MAX];
      if (!persist_path(e->d_name, path, sizeof path)) continue;
      ++reads;
      const uint32_t size = good_file_size(path);
      if (size == 0) continue;  // a bad check: neither counted nor sent
      if (std::strcmp(e->d_name, count_mark) < 0) {
        found_at_start += counted_size(size);
        ++found_count_at_start;
      }
    }
    keep_if_oldest(e->d_name);
  }
}

bool walk_due() {
  return !walk && batch_next >= batch_size &&
         (!round_over || saved_since_walk || timer_elapsed(round_over_since) >= ROUND_PAUSE_MS);
}

void tell_failure(const char *why) {
  if (failure_told) return;
  failure_told = true;
  debug_write(DEBUG_ALWAYS,
              "Stored request not written to persist/ (%s): it is lost; later failures are not told until a "
              "request is stored again\r\n",
              why);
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
  npersist_terminate();
  bound = NPERSIST_BOUND_BYTES;
  stored_bytes = found_at_start = 0;
  stored_count = found_count_at_start = 0;
  counted = false;
  cursor[0] = '\0';
  round_over = saved_since_walk = false;
  found = batch_size = batch_next = 0;
  near_told = full_told = failure_told = false;
  char path[SLAVE_PATH_MAX];
  if (!slave_expanddataname(PERSIST_DIR, path, sizeof path)) return;
  ::mkdir(path, 0700);
  if (persist_path(NEW_FILE, path, sizeof path)) ::unlink(path);  // cut short by a stop in the middle of a save
  last_stamp = wall_stamp();
  make_name(count_mark, last_stamp);
  start_walk(true);
}

void npersist_poll() {
  if (walk) walk_slice();
}

void npersist_terminate() {
  if (walk) closedir(walk);
  walk = nullptr;
}

// Named from the wall clock, after the last name given; a name already
// taken moves on to the next microsecond. Until the count at start is
// complete, the files it has not reached yet are not counted: for the first
// polls after a start the bound may be passed by what those hold.
npersist_save_t npersist_save(const npersist_t *pobj, char *namebuf, int buflen) {
  if (!pobj || !pobj->ptr || pobj->len == 0) return NPERSIST_REFUSED;
  const uint64_t size = counted_size(uint64_t{pobj->len} + CHECK_SIZE);
  if (stored_bytes + size > bound) {
    if (!full_told)
      debug_write(DEBUG_ALWAYS,
                  "Stored requests fill their bound of %lu KiB in persist/: new ones are not kept until the site "
                  "link takes some\r\n",
                  kib(bound));
    full_told = true;
    return NPERSIST_FULL;
  }
  char temp[SLAVE_PATH_MAX];
  if (!persist_path(NEW_FILE, temp, sizeof temp)) {
    tell_failure("its path is too long");
    return NPERSIST_NOT_WRITTEN;
  }
  stamp_t stamp = next_stamp();
  for (int i = 0; i < NAME_TRIES; ++i, ++stamp.micros) {
    char name[NPERSIST_NAME_MAX];
    char path[SLAVE_PATH_MAX];
    make_name(name, stamp);
    if (!persist_path(name, path, sizeof path)) break;
    struct stat st {};
    if (::lstat(path, &st) == 0 || errno != ENOENT) continue;
    uint8_t check[CHECK_SIZE];
    put_le16(check, static_cast<uint16_t>(~crc_calculate(CRC_INIT, pobj->ptr, pobj->len)));
    const file_piece_t pieces[] = {{pobj->ptr, pobj->len}, {check, CHECK_SIZE}};
    int error = 0;
    // Synced and renamed into place, and the folder synced after it.
    if (file_replace(path, temp, pieces, 2, &error) != FILE_REPLACED) {
      tell_failure(std::strerror(error));
      return NPERSIST_NOT_WRITTEN;
    }
    failure_told = false;
    last_stamp = stamp;
    stored_bytes += size;
    ++stored_count;
    saved_since_walk = true;
    tell_growth();
    if (namebuf && buflen > static_cast<int>(std::strlen(name))) std::strcpy(namebuf, name);
    return NPERSIST_SAVED;
  }
  tell_failure("no free name");
  return NPERSIST_NOT_WRITTEN;
}

int npersist_fetch_next(char *namebuf, int buflen, npersist_t *po) {
  if (!namebuf || buflen <= 0 || !po) return -1;
  if (walk_due()) start_walk(false);
  if (walk) return -1;
  for (int reads = 0; batch_next < batch_size && reads < READS_PER_FETCH; ++reads) {
    const char *name = slots[order[batch_next++]];
    std::strcpy(cursor, name);
    char path[SLAVE_PATH_MAX];
    if (static_cast<int>(std::strlen(name)) >= buflen || !persist_path(name, path, sizeof path)) continue;
    uint16_t len = 0;
    uint8_t *data = read_stored(path, &len);
    if (!data) continue;  // gone, or a bad check: it stays, and is not sent
    std::strcpy(namebuf, name);
    *po = {len, data};
    return 0;
  }
  return -1;
}

void npersist_hand_back() {
  if (batch_next > 0) --batch_next;
}

int npersist_delete(const char *name) {
  if (!name || !stored_name(name) || !plain_name(name)) return -1;
  char path[SLAVE_PATH_MAX];
  if (!persist_path(name, path, sizeof path)) return -1;
  struct stat st {};
  const bool counted_file = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
                            may_hold_message(static_cast<uint64_t>(st.st_size));
  if (!file_remove(path)) return -1;  // removed and the folder synced: it cannot come back and go twice
  if (counted_file) uncount(static_cast<uint64_t>(st.st_size));
  return 0;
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
  if (result == 0) {
    // Both folders synced: after a power cut it is in one of them, not back
    // in the store to be sent again.
    ::fsync(to);
    ::fsync(from);
  }
  if (result == 0 && S_ISREG(st.st_mode) && may_hold_message(static_cast<uint64_t>(st.st_size)))
    uncount(static_cast<uint64_t>(st.st_size));
  if (to >= 0) ::close(to);
  ::close(from);
  return result;
}

uint64_t npersist_stored_bytes() { return stored_bytes; }
uint32_t npersist_waiting() { return stored_count; }
bool npersist_counted() { return counted; }
void npersist_set_bound(uint64_t bytes) { bound = bytes ? bytes : NPERSIST_BOUND_BYTES; }
