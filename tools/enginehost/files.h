// Whole-file reads and writes for the test host, its tools and the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace enginehost {

std::optional<std::string> read_file(const std::filesystem::path &path);
// The file's bytes, or an empty text when it cannot be read.
std::string file_text(const std::filesystem::path &path);
bool write_file(const std::filesystem::path &path, std::string_view bytes);

}  // namespace enginehost
