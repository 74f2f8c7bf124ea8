#include "host/core/kept_file_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bsp/file_replace.h"

namespace {

QString sized(qint64 bytes) { return QString::number(bytes) + " bytes"; }

// Set aside whole: nothing of it is lost, and no start meets it again.
QString set_aside(const std::string &path, const QString &why) {
  const std::string aside = refused_path_of(path);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return why + "; it could not be set aside (" + QString::fromLocal8Bit(std::strerror(errno)) +
           ") and stays where it is, unread";
  }
  file_sync_folder(path.c_str());
  return why + "; set aside unread as " + QString::fromStdString(aside);
}

}  // namespace

std::string refused_path_of(const std::string &path) { return path + ".refused"; }

kept_file_read read_kept_file(const std::string &path, qint64 bound) {
  kept_file_read result;
  // Not followed: a link names some other file, which is not ours to read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    if (errno == ELOOP) {
      result.refused = set_aside(path, "it is a link, not a file");
    } else {
      result.refused = "it cannot be read (" + QString::fromLocal8Bit(std::strerror(errno)) + ")";
    }
    return result;
  }
  struct stat about {};
  if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    ::close(fd);
    result.refused = set_aside(path, "it is not a regular file");
    return result;
  }
  if (about.st_size > bound) {
    ::close(fd);
    result.refused = set_aside(path, "it holds " + sized(about.st_size) + ", more than the " + sized(bound) +
                                         " a start reads");
    return result;
  }
  QByteArray bytes(static_cast<qsizetype>(about.st_size), Qt::Uninitialized);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  bytes.truncate(got);
  result.bytes = std::move(bytes);
  return result;
}
