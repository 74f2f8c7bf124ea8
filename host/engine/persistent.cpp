#include "host/engine/persistent.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/core/global.h"
#include "host/platform/paths.h"

namespace {

constexpr char kFolder[] = "var/";
constexpr char kLineEnd[] = "\r\n";

bool file_exists(const std::string &path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

persistent_store::persistent_store(std::string data_dir, host_log &log, std::size_t max_values)
    : folder_(std::move(data_dir) + kFolder), log_(log), max_values_(max_values) {}

std::size_t persistent_store::held() {
  if (!held_) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error))
      ++count;
    held_ = count;
  }
  return *held_;
}

void persistent_store::set(const char *name, const char *value) {
  if (!persistent_name_ok(name)) return;
  const std::string path = folder_ + name;
  const bool known = file_exists(path);
  if (value == nullptr) {
    if (!known) return;
    const std::size_t before = held();
    if (std::remove(path.c_str()) == 0 && before > 0) held_ = before - 1;
    return;
  }
  if (!known && held() >= max_values_) {
    const QString most = QString::number(max_values_);
    switch (full_.failed(QStringLiteral("full"), get_ticks())) {
      case repeated_failure::report::first:
        log_.post_log("Persistent value " + QString::fromLocal8Bit(name) + " not kept: " +
                          QString::fromStdString(folder_) + " holds " + most +
                          " values, the most it keeps; remove those no longer needed there",
                      seError);
        break;
      case repeated_failure::report::summary:
        log_.post_log("Persistent values still not kept: " + QString::fromStdString(folder_) + " holds " + most +
                          " values (" + QString::number(full_.summed_failures()) + " more refused in " +
                          QString::number(full_.summed_ms() / 1000) + " s)",
                      seError);
        break;
      case repeated_failure::report::none:
        break;
    }
    return;
  }
  platform::make_dirs(folder_);
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fputs(value, file);
  std::fputs(kLineEnd, file);
  std::fclose(file);
  if (known) return;
  held_ = held() + 1;
  if (full_.ended())
    log_.post_log("Persistent values are kept again: " + QString::fromStdString(folder_) + " has room", seInfo);
}

void persistent_store::get(const char *name, char *buf, int buflen) const {
  if (name == nullptr || buf == nullptr || buflen <= 0) return;
  buf[0] = '\0';
  if (!persistent_name_ok(name)) return;
  std::FILE *file = std::fopen((folder_ + name).c_str(), "rb");
  if (file == nullptr) return;
  // A line that fits has at most buflen - 1 bytes before its end (or the file's).
  std::vector<char> line(static_cast<std::size_t>(buflen));
  const std::size_t got = std::fread(line.data(), 1, line.size(), file);
  std::fclose(file);
  std::size_t length = 0;
  while (length < got && line[length] != '\r' && line[length] != '\n') ++length;
  const bool ended = length < got || got < line.size();
  if (!ended || length >= static_cast<std::size_t>(buflen)) return;
  std::memcpy(buf, line.data(), length);
  buf[length] = '\0';
}
