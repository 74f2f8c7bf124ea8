// The watchdog's own log: each line goes to the standard error output
// (which the host hands on from whoever started it) and to "hestrel.log" in
// the data directory, which is moved to "hestrel.bak" once it has grown past
// kLimit, so that at most twice that is kept.
#pragma once

#include <QString>

class hestrel_log {
 public:
  // "folder": the data directory, with its trailing slash; made when missing.
  explicit hestrel_log(QString folder);

  void write(const QString &text) const;

  static constexpr qint64 kLimit = 1048576;
  static constexpr char kFileName[] = "hestrel.log";
  static constexpr char kBackupName[] = "hestrel.bak";

 private:
  QString folder_;
};
