#include "enginehost/files.h"

#include <fstream>
#include <iterator>

namespace enginehost {

std::optional<std::string> read_file(const std::filesystem::path &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string file_text(const std::filesystem::path &path) { return read_file(path).value_or(std::string()); }

bool write_file(const std::filesystem::path &path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace enginehost
