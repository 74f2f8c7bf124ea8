#include "bsp/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

file_replace_t file_replace(const char *path, const char *temp_path, const file_piece_t *pieces, int n, int *error) {
  FILE *f = std::fopen(temp_path, "wb");
  if (!f) {
    if (error) *error = errno;
    return FILE_NOT_OPENED;
  }
  bool ok = true;
  for (int i = 0; ok && i < n; ++i)
    ok = pieces[i].len == 0 || std::fwrite(pieces[i].data, 1, pieces[i].len, f) == pieces[i].len;
  ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(temp_path, path) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) return FILE_REPLACED;
  if (error) *error = err;
  std::remove(temp_path);
  return FILE_NOT_WRITTEN;
}
