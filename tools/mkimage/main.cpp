// mkimage: packs a directory into a configuration image, or lists an image.
//   mkimage OUT.img DIR   every regular file under DIR, named "/" + its relative path
//   mkimage --list IMG    each file's name and size, then whether the check value is good
//   mkimage --help        this usage
// Exit status: 0 done (for --list: check good), 1 failed (for --list: check bad), 2 usage.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "bsp/romfs.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

constexpr const char *usage =
    "usage: mkimage OUT.img DIR\n"
    "       mkimage --list IMG\n";

int print_entry(const char *name, const romfs_data_t *data) {
  std::cout << name << " " << data->len << "\n";
  return 0;
}

// Lists through the engine's own reader, so what is shown is what it mounts.
int list(const std::string &path) {
  std::optional<std::string> image = enginehost::read_file(path);
  if (!image) {
    std::cerr << "mkimage: cannot read " << path << "\n";
    return 1;
  }
  const void *p = image->data();
  auto available = static_cast<uint32_t>(std::min<size_t>(image->size(), UINT32_MAX));
  bool good = romfs_is_valid(p, available);
  if (romfs_mount(p, available) == 0) {
    romfs_traverse(print_entry);
    romfs_unmount();
  } else {
    std::cerr << "mkimage: " << path << " is not an image whose files can be listed\n";
    good = false;
  }
  std::cout << (good ? "check value good" : "check value bad") << "\n";
  return good ? 0 : 1;
}

int build(const std::string &out, const std::string &dir) {
  if (!std::filesystem::is_directory(dir)) {
    std::cerr << "mkimage: " << dir << " is not a directory\n";
    return 1;
  }
  std::string image = imagebuild::build_image_from_directory(dir);
  if (!enginehost::write_file(out, image)) {
    std::cerr << "mkimage: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::cout << usage;
    return 0;
  }
  if (argc != 3) {
    std::cerr << usage;
    return 2;
  }
  try {
    if (first == "--list") return list(argv[2]);
    if (first.empty() || first.starts_with("-")) {
      std::cerr << usage;
      return 2;
    }
    return build(first, argv[2]);
  } catch (const std::exception &e) {
    std::cerr << "mkimage: " << e.what() << "\n";
    return 1;
  }
}
