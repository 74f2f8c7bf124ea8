// The engine's named persistent values (stored values), one file per value
// in the folder "var/" of the data directory: the value's bytes and CR LF.
//
// A script may set one on every receipt line, and a value must outlast a
// power cut: each is written whole to a new file, synced and renamed over
// the old one (core/kept_files), on a writer thread, so that the sync never
// holds the print road. Until written, the newest value is read from
// memory; the end waits for the writes while the disk makes progress, and
// names the values it could not write.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "bsp/persistent_name.h"
#include "host/core/host_log.h"
#include "host/core/kept_files.h"
#include "host/core/repeated_failure.h"

class persistent_store {
 public:
  // The values the folder holds at most, so that no script fills the disk:
  // ten times the loyalty cards of a large shop, some 1 GB of files.
  static constexpr std::size_t kMaxValues = 250000;

  persistent_store(std::string data_dir, host_log &log, std::size_t max_values = kMaxValues);
  // The stop: waits for the values set so far while the disk writes them
  // (kept_files::finish) and names in the log each it could not write.
  ~persistent_store();
  persistent_store(const persistent_store &) = delete;
  persistent_store &operator=(const persistent_store &) = delete;

  // Writes the value anew, or removes it when "value" is null. A new name
  // while the folder holds max_values values is not written, and logged:
  // the first in full, the repeats summed up. A value that cannot be
  // written leaves the old file and is tried again; the first failure of a
  // run of them is logged, and so is the first write after it.
  void set(const char *name, const char *value);
  // The value's first line, NUL-terminated, when it is shorter than
  // "buflen"; otherwise (or when there is none) an empty text.
  void get(const char *name, char *buf, int buflen) const;
  // Waits until every value set so far is on disk; false when one could
  // not be written or "limit" passed first.
  bool flush(std::chrono::milliseconds limit = kept_files::kEndWait) { return files_.flush(limit); }

 private:
  // The values in the folder: counted there the first time, then kept.
  std::size_t held();
  // Whether a value of that name is kept (or will be, once written).
  bool known(const std::string &path) const;

  const std::string folder_;
  host_log &log_;
  const std::size_t max_values_;
  std::optional<std::size_t> held_;
  repeated_failure full_;
  kept_files files_;
};
