// Replacing a file whole: the bytes go to a temporary file beside it, which
// is renamed over the old one only once every byte is on disk, and the
// folder is synced after the rename, so a crash, a power cut or a failed
// write leaves the previous file as it was or the new one whole, never a
// partial one.
#pragma once

#include <cstdint>

struct file_piece_t {
  const void *data;
  uint32_t len;
};

enum file_replace_t : int {
  FILE_REPLACED = 0,
  FILE_NOT_OPENED,   // the temporary file could not be created
  FILE_NOT_WRITTEN,  // writing, flushing or renaming failed; the temporary file is gone
};

// Writes the `n` pieces in order; on failure `error` (when given) holds the
// system error number.
file_replace_t file_replace(const char *path, const char *temp_path, const file_piece_t *pieces, int n,
                            int *error = nullptr);

// Syncs the folder that holds the file at `path`, so that a file renamed
// into it (or out of it) outlasts a power cut; false when it cannot.
bool file_sync_folder(const char *path);

// Removes the file and syncs its folder, so that the removal outlasts a
// power cut too. False (with `error`) when it could not be removed; a file
// that is not there counts as removed.
bool file_remove(const char *path, int *error = nullptr);
