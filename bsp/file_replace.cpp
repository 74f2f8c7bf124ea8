#include "bsp/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// A rename or a removal is on disk only once the folder that names the
// file is.
bool file_sync_folder(const char *path) {
  const char *slash = std::strrchr(path, '/');
  std::string folder = ".";
  if (slash != nullptr) folder = slash == path ? std::string("/") : std::string(path, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

file_replace_t file_replace(const char *path, const char *temp_path, const file_piece_t *pieces, int n, int *error) {
  FILE *f = std::fopen(temp_path, "wbe");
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
  if (ok) {
    // The new file is in place: a folder that cannot be synced leaves it to
    // the system's own write-back, as before the rename.
    file_sync_folder(path);
    return FILE_REPLACED;
  }
  if (error) *error = err;
  std::remove(temp_path);
  return FILE_NOT_WRITTEN;
}

bool file_remove(const char *path, int *error) {
  if (::unlink(path) != 0) {
    if (errno == ENOENT) return true;
    if (error) *error = errno;
    return false;
  }
  file_sync_folder(path);
  return true;
}
