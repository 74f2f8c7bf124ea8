#include "imagebuild/imagebuild.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "bsp/byteorder.h"
#include "bsp/crc.h"
#include "bsp/romfs.h"
#include "enginehost/files.h"
#include "support/upgrade.h"

namespace imagebuild {

namespace {

namespace fs = std::filesystem;

constexpr size_t CHECK_SIZE = 2;

void append_le16(std::string &out, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  out.append(reinterpret_cast<const char *>(b), sizeof b);
}

void append_le32(std::string &out, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  out.append(reinterpret_cast<const char *>(b), sizeof b);
}

uint8_t *bytes(std::string &s) { return reinterpret_cast<uint8_t *>(s.data()); }

}  // namespace

std::string build_image(const std::vector<ImageFile> &files) {
  std::string image;
  append_le32(image, ROMFS_MAGIC);
  append_le32(image, 0);  // the length, once known
  for (const auto &[name, contents] : files) {
    if (name.find('\0') != std::string::npos) throw std::invalid_argument("image file name holds a NUL");
    if (name.size() + 1 > UINT16_MAX) throw std::length_error("image file name too long: " + name);
    if (contents.size() > ROMFS_MAX_LENGTH) throw std::length_error("image file too large: " + name);
    auto name_size = static_cast<uint16_t>(name.size() + 1);
    auto node_size = static_cast<uint32_t>(ROMFS_NODE_HEADER_SIZE + name_size + contents.size());
    append_le32(image, node_size);
    append_le32(image, 0);  // reserved
    append_le16(image, name_size);
    append_le32(image, static_cast<uint32_t>(contents.size()));
    image.append(name).push_back('\0');
    image.append(contents);
    if (image.size() > ROMFS_MAX_LENGTH) throw std::length_error("image larger than the engine takes");
  }
  // A whole end node, though readers look at its offset only.
  append_le32(image, 0);
  append_le32(image, 0);
  append_le16(image, 0);
  append_le32(image, 0);
  image.append(CHECK_SIZE, '\0');
  if (image.size() > ROMFS_MAX_LENGTH) throw std::length_error("image larger than the engine takes");
  put_le32(bytes(image) + 4, static_cast<uint32_t>(image.size()));
  seal_image(image);
  return image;
}

std::vector<ImageFile> directory_files(const fs::path &dir) {
  std::vector<fs::path> paths;
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) paths.push_back(entry.path().lexically_relative(dir));
  std::sort(paths.begin(), paths.end());  // directory order differs between file systems
  std::vector<ImageFile> files;
  for (const fs::path &relative : paths) {
    std::optional<std::string> contents = enginehost::read_file(dir / relative);
    if (!contents)
      throw fs::filesystem_error("cannot read", dir / relative, std::make_error_code(std::errc::io_error));
    files.emplace_back(std::string("/").append(relative.generic_string()), std::move(*contents));
  }
  return files;
}

std::string build_image_from_directory(const fs::path &dir) { return build_image(directory_files(dir)); }

void seal_image(std::string &image) {
  if (image.size() < CHECK_SIZE) return;
  size_t covered = image.size() - CHECK_SIZE;
  uint16_t check = static_cast<uint16_t>(~crc_calculate(CRC_INIT, bytes(image), static_cast<uint32_t>(covered)));
  put_le16(bytes(image) + covered, check);
}

std::string stored_config(std::string_view image, uint32_t header) {
  std::string stored;
  append_le32(stored, header);
  stored.append(image);
  return stored;
}

bool starts_with_magic(std::string_view data) {
  return data.size() >= 4 && get_le32(reinterpret_cast<const uint8_t *>(data.data())) == ROMFS_MAGIC;
}

bool is_stored_config(std::string_view data) {
  return data.size() >= UPGRADE_CONFIG_HEADER_SIZE && starts_with_magic(data.substr(UPGRADE_CONFIG_HEADER_SIZE));
}

}  // namespace imagebuild
