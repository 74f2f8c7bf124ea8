#include "host/engine/persistent.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/platform/paths.h"

namespace {

constexpr char kFolder[] = "var/";
constexpr char kRefused[] = "&./:<>\\";
constexpr char kLineEnd[] = "\r\n";

}  // namespace

bool persistent_name_ok(const char *name) {
  return name != nullptr && name[0] != '\0' && std::strpbrk(name, kRefused) == nullptr;
}

void persistent_set(const std::string &data_dir, const char *name, const char *value) {
  if (!persistent_name_ok(name)) return;
  const std::string folder = data_dir + kFolder;
  platform::make_dirs(folder);
  const std::string path = folder + name;
  if (value == nullptr) {
    std::remove(path.c_str());
    return;
  }
  if (std::FILE *file = std::fopen(path.c_str(), "wb")) {
    std::fputs(value, file);
    std::fputs(kLineEnd, file);
    std::fclose(file);
  }
}

void persistent_get(const std::string &data_dir, const char *name, char *buf, int buflen) {
  if (name == nullptr || buf == nullptr || buflen <= 0) return;
  buf[0] = '\0';
  if (!persistent_name_ok(name)) return;
  std::FILE *file = std::fopen((data_dir + kFolder + name).c_str(), "rb");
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
