#include "host/engine/persistent.h"

#include <QStringList>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/core/global.h"

namespace {

constexpr char kFolder[] = "var/";
constexpr char kLineEnd[] = "\r\n";

kept_files::reports reports_to(host_log &log) {
  return {[&log](const std::string &path, const std::string &error) {
            log.post_log("Persistent value " + QString::fromStdString(path) + " could not be written: " +
                             QString::fromStdString(error) +
                             "; the file keeps its last value, and values are tried again as they are set",
                         seError);
          },
          [&log](const std::string &path) {
            log.post_log("Persistent values are written again (" + QString::fromStdString(path) + ")", seInfo);
          }};
}

}  // namespace

persistent_store::persistent_store(std::string data_dir, host_log &log, std::size_t max_values)
    : folder_(std::move(data_dir) + kFolder), log_(log), max_values_(max_values), files_(reports_to(log)) {}

persistent_store::~persistent_store() {
  const std::vector<std::string> left = files_.finish();
  if (left.empty()) return;
  // A line an operator can act on: the names, a few hundred at most.
  constexpr std::size_t kMostNamed = 200;
  QStringList names;
  for (std::size_t i = 0; i < left.size() && i < kMostNamed; ++i)
    names << QString::fromLocal8Bit(left[i].substr(folder_.size()));
  if (left.size() > kMostNamed) names << "and " + QString::number(left.size() - kMostNamed) + " more";
  log_.report("Stop: " + QString::number(left.size()) + " persistent values not written to " +
                  QString::fromStdString(folder_) + " (the disk refused them, or wrote nothing for " +
                  QString::number(kept_files::kEndQuiet.count() / 1000) +
                  " s); their files keep their earlier values: " + names.join(", "),
              seError);
}

std::size_t persistent_store::held() {
  if (!held_) {
    // Only values: a file being written is hidden, under a name no value has.
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      if (persistent_name_ok(it->path().filename().c_str())) ++count;
    }
    held_ = count;
  }
  return *held_;
}

bool persistent_store::known(const std::string &path) const {
  const std::optional<std::optional<QByteArray>> waiting = files_.waiting(path);
  if (waiting) return waiting->has_value();
  std::error_code error;
  return std::filesystem::exists(path, error);
}

void persistent_store::set(const char *name, const char *value) {
  if (!persistent_name_ok(name)) return;
  const std::string path = folder_ + name;
  const bool was_known = known(path);
  if (value == nullptr) {
    if (!was_known) return;
    const std::size_t before = held();
    files_.remove(path);
    if (before > 0) held_ = before - 1;
    return;
  }
  if (!was_known && held() >= max_values_) {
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
  files_.replace(path, QByteArray(value) + kLineEnd);
  if (was_known) return;
  held_ = held() + 1;
  if (full_.ended())
    log_.post_log("Persistent values are kept again: " + QString::fromStdString(folder_) + " has room", seInfo);
}

void persistent_store::get(const char *name, char *buf, int buflen) const {
  if (name == nullptr || buf == nullptr || buflen <= 0) return;
  buf[0] = '\0';
  if (!persistent_name_ok(name)) return;
  const std::string path = folder_ + name;
  // A line that fits has at most buflen - 1 bytes before its end (or the file's).
  std::vector<char> line(static_cast<std::size_t>(buflen));
  std::size_t got = 0;
  if (const std::optional<std::optional<QByteArray>> waiting = files_.waiting(path)) {
    if (!waiting->has_value()) return;
    got = std::min(line.size(), static_cast<std::size_t>((*waiting)->size()));
    std::memcpy(line.data(), (*waiting)->constData(), got);
  } else {
    std::FILE *file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return;
    got = std::fread(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
  std::size_t length = 0;
  while (length < got && line[length] != '\r' && line[length] != '\n') ++length;
  const bool ended = length < got || got < line.size();
  if (!ended || length >= static_cast<std::size_t>(buflen)) return;
  std::memcpy(buf, line.data(), length);
  buf[length] = '\0';
}
