// Persisted messages: requests kept as files under "persist/" in the data
// directory until they are delivered (the service writes a persistent
// request here before it is first sent). Each file holds the message and
// its complemented FCS-16, low byte first. Those that can never be delivered
// are moved to "persist/rejected/", where they stay for a look by hand.
//
// The folder may hold tens of thousands of files after a long outage, so
// nothing here reads it whole at once: a walk of it goes on a slice at
// each npersist_poll, and the messages are handed out in the order they
// were stored, a batch of the oldest at a time.
#pragma once

#include <cstdint>

struct npersist_t {
  uint16_t len;
  uint8_t *ptr;  // from npersist_fetch_next: a heap block the caller frees
};

// Room for a stored file's name.
constexpr int NPERSIST_NAME_MAX = 64;
// What stored messages may take on disk, each file counted as its size
// rounded up to a block of a common disk file system: room for 65,536
// messages of up to 4 KiB, weeks of a busy lane's requests. A save that
// would go past it is refused. Files with a bad check are not counted.
constexpr uint32_t NPERSIST_BLOCK_BYTES = 4096;
constexpr uint64_t NPERSIST_BOUND_BYTES = uint64_t{256} << 20;
// The folder, inside "persist/", of the messages the server refused.
constexpr const char *NPERSIST_REJECTED_DIR = "rejected";
// It keeps at most this many; the oldest (by name: the time they were
// stored) make room for a new one.
constexpr int NPERSIST_MAX_REJECTED = 256;

enum npersist_save_t : int {
  NPERSIST_SAVED = 0,
  NPERSIST_REFUSED = -1,     // no message given
  NPERSIST_FULL = -2,        // the bound is met: the message is not kept
  NPERSIST_NOT_WRITTEN = -3, // creating, writing, syncing or renaming failed
};

// Makes the folder and starts counting what it holds (a slice a poll).
void npersist_init();
void npersist_poll();
void npersist_terminate();
// Writes the message to a new file, synced and renamed into place, so that
// a power cut or a full disk never leaves part of one under a stored name.
// Names follow the order of saving: the wall clock's time, or just after
// the last name given. The name goes to `namebuf` when given and it fits.
// The debug output says once when the bound is near, once when it is met,
// and once when a write fails, until a save succeeds again.
npersist_save_t npersist_save(const npersist_t *pobj, char *namebuf = nullptr, int buflen = 0);
// The next good stored message in the order they were stored: 0 with its
// name and a new heap block; -1 when none is ready now (the folder is still
// being walked, or nothing waits). A message handed out and still there
// (refused, or kept where it could not be moved aside) is handed out again
// in the next round, after every later one.
int npersist_fetch_next(char *namebuf, int buflen, npersist_t *po);
// The message fetched last is fetched first again: it could not be sent yet.
void npersist_hand_back();
// Removes the file and syncs the folder, so that a delivered message does
// not come back after a power cut to be delivered again.
int npersist_delete(const char *name);
// Told the name of each rejected message removed to make room.
using npersist_dropped_f = void (*)(const char *name);
// Moves the stored message `name` into the rejected folder (made when
// missing; one that is not a real directory is never used), both folders
// synced after it. 0, or -1 when `name` is no stored message's plain name
// or the move fails: the file then stays where it is.
int npersist_reject(const char *name, npersist_dropped_f dropped);

// What the stored messages take as counted against the bound, and whether
// the count of what the folder held at start is complete.
uint64_t npersist_stored_bytes();
bool npersist_counted();
// How many good stored messages there are, as counted against the bound.
uint32_t npersist_waiting();
// Another bound, for tests that cannot fill the real one; 0 restores it.
void npersist_set_bound(uint64_t bytes);
