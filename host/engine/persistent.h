// The engine's named persistent values, one file per value in the folder
// "var/" of the data directory: the value's bytes and CR LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bsp/persistent_name.h"
#include "host/core/host_log.h"
#include "host/core/repeated_failure.h"

class persistent_store {
 public:
  // The values the folder holds at most, so that no script fills the disk:
  // ten times the loyalty cards of a large shop, some 1 GB of files.
  static constexpr std::size_t kMaxValues = 250000;

  persistent_store(std::string data_dir, host_log &log, std::size_t max_values = kMaxValues);

  // Writes the value anew, or removes it when "value" is null. A new name
  // while the folder holds max_values values is not written, and logged:
  // the first in full, the repeats summed up. Other errors are ignored.
  void set(const char *name, const char *value);
  // The value's first line, NUL-terminated, when it is shorter than
  // "buflen"; otherwise (or when there is none) an empty text.
  void get(const char *name, char *buf, int buflen) const;

 private:
  // The values in the folder: counted there the first time, then kept.
  std::size_t held();

  const std::string folder_;
  host_log &log_;
  const std::size_t max_values_;
  std::optional<std::size_t> held_;
  repeated_failure full_;
};
