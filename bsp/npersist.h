// Persisted messages: requests kept as files under "persist/" in the data
// directory until they are delivered. Each file holds the message and its
// complemented FCS-16, low byte first. Those that can never be delivered
// are moved to "persist/rejected/", where they stay for a look by hand.
#pragma once

#include <cstdint>

struct npersist_t {
  uint16_t len;
  uint8_t *ptr;  // from npersist_fetch_next: a heap block the caller frees
};

// At most this many stored messages wait at once; a save beyond is refused.
constexpr int NPERSIST_MAX_FILES = 256;
// Room for a stored file's name.
constexpr int NPERSIST_NAME_MAX = 64;
// The folder, inside "persist/", of the messages the server refused.
constexpr const char *NPERSIST_REJECTED_DIR = "rejected";
// It keeps at most this many; the oldest (by name: the time they were
// stored) make room for a new one.
constexpr int NPERSIST_MAX_REJECTED = 256;

void npersist_init();
int npersist_save(const npersist_t *pobj);
// The next good stored message of the scan held in *ctx (NULL: from the
// start); 0, or -1 at the end of the directory (the scan is then closed).
int npersist_fetch_next(char *namebuf, int buflen, npersist_t *po, void **ctx);
void npersist_close_scan(void **ctx);
int npersist_delete(const char *name);
// Told the name of each rejected message removed to make room.
using npersist_dropped_f = void (*)(const char *name);
// Moves the stored message `name` into the rejected folder (made when
// missing; one that is not a real directory is never used). 0, or -1 when
// `name` is no stored message's plain name or the move fails: the file then
// stays where it is.
int npersist_reject(const char *name, npersist_dropped_f dropped);
