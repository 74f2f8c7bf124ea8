// A key kept in a file of its own: hexadecimal digits, with spaces and line
// ends allowed between them, in a regular file of this process's user that
// no group or other user may read or write. Nothing of the key is logged.
#pragma once

#include <cstddef>
#include <cstdint>

enum class key_file_status {
  ok,
  missing,     // no such file
  unopenable,  // it exists but cannot be opened (`error` says why)
  exposed,     // not a regular file of this user, or others may read or write it
  unreadable,  // reading failed (`error` says why)
  malformed,   // not exactly 2 * size hexadecimal digits
};

// Fills `key` (size bytes) from the file; on anything but ok, `key` holds
// nothing of it. The file is opened without blocking, so that a pipe put in
// its place cannot hold the engine.
key_file_status key_file_read(const char *path, uint8_t *key, size_t size, int *error = nullptr);
