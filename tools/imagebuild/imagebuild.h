// Builds configuration images as the engine mounts them, for the mkimage
// tool and for tests that need fixture images in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imagebuild {

using ImageFile = std::pair<std::string, std::string>;  // name, contents

// One node per file in the order given, then the end node and the check
// bytes. Throws std::length_error when a name or the image is too long for
// the format, std::invalid_argument for a name holding a NUL.
std::string build_image(const std::vector<ImageFile> &files);

// Every regular file under `dir`, sorted by path, named by its path relative
// to `dir` with a leading "/". Throws std::filesystem::filesystem_error.
std::vector<ImageFile> directory_files(const std::filesystem::path &dir);
std::string build_image_from_directory(const std::filesystem::path &dir);

// Rewrites the last two bytes so that the check covers the rest of `image`.
void seal_image(std::string &image);

// data/config.img as the engine stores it: the header (bits 0-30 the
// version), then the image.
std::string stored_config(std::string_view image, uint32_t header);
bool starts_with_magic(std::string_view bytes);
bool is_stored_config(std::string_view bytes);  // the header, then the magic

}  // namespace imagebuild
