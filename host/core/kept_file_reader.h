// Reading a file the host kept for its next start (bytes a printer had not
// taken, what the POS wrote that no host read): only a regular file, and
// only up to a bound, so that a link to a device or a file grown past any
// real day's receipts cannot fill the host's memory at every start. A file
// refused is set aside under a name of its own, whole, and never read
// again by a start; the log says where.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>

struct kept_file_read {
  // The bytes; nullopt when there is no file or it was refused.
  std::optional<QByteArray> bytes;
  // Why it was refused, and where it was set aside; empty when it was read
  // or there was none.
  QString refused;
};

// Files past this are refused: a busy lane's day, a thousand receipts
// with a full-width raster coupon on each, is about 30 MiB.
inline constexpr qint64 kKeptFileBound = qint64{128} << 20;

kept_file_read read_kept_file(const std::string &path, qint64 bound = kKeptFileBound);

// Where a refused file goes: beside it, ".refused" added.
std::string refused_path_of(const std::string &path);
