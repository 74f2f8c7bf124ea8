// mkimage as checks call it: packing a directory and listing an image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "bsp/romfs.h"
#include "common/run_command.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

namespace fs = std::filesystem;

CommandResult mkimage(const std::string &arguments) {
  return run_command(std::string(MKIMAGE_PATH) + " " + arguments + " 2>/dev/null");
}

class Mkimage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mkimage-test-" + std::to_string(getpid()));
    tree_ = dir_ / "tree";
    image_ = dir_ / "out.img";
    fs::remove_all(dir_);
    fs::create_directories(tree_ / "codepage" / "deep");
    for (const auto &[name, contents] : files_) enginehost::write_file(tree_ / name.substr(1), contents);
  }
  void TearDown() override {
    romfs_unmount();
    fs::remove_all(dir_);
  }
  fs::path dir_, tree_, image_;
  // Written in another order than the image holds them.
  const std::map<std::string, std::string> files_ = {
      {"/triggers.rfs", "T"},
      {"/system.rfs", std::string("sys\0tem", 7)},
      {"/codepage/deep/cp850.bin", std::string(300, '\x85')},
      {"/codepage/cp437.bin", ""},
      {"/Z-upper", "z"},
  };
};

TEST_F(Mkimage, PacksEveryFileUnderTheDirectorySoTheEngineFindsItByteIdentical) {
  ASSERT_EQ(mkimage(image_.string() + " " + tree_.string()).status, 0);
  std::string image = enginehost::file_text(image_);
  EXPECT_EQ(image, imagebuild::build_image_from_directory(tree_));  // the same builder, the same bytes
  ASSERT_EQ(romfs_is_valid(image.data(), static_cast<uint32_t>(image.size())), 1);
  ASSERT_EQ(romfs_mount(image.data(), static_cast<uint32_t>(image.size())), 0);
  for (const auto &[name, contents] : files_) {
    romfs_data_t d{};
    ASSERT_EQ(romfs_mmap(name.c_str(), &d), 0) << name;
    EXPECT_EQ(std::string(static_cast<const char *>(d.ptr), d.len), contents) << name;
  }
}

TEST_F(Mkimage, ListShowsNamesInPathOrderSizesAndTheCheck) {
  ASSERT_EQ(mkimage(image_.string() + " " + tree_.string()).status, 0);
  CommandResult listed = mkimage("--list " + image_.string());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out,
            "/Z-upper 1\n"
            "/codepage/cp437.bin 0\n"
            "/codepage/deep/cp850.bin 300\n"
            "/system.rfs 7\n"
            "/triggers.rfs 1\n"
            "check value good\n");

  std::string image = enginehost::file_text(image_);
  image[image.size() - 5] ^= 0x20;  // file data: the chain still lists
  enginehost::write_file(image_, image);
  listed = mkimage("--list " + image_.string());
  EXPECT_EQ(listed.status, 1);
  EXPECT_TRUE(listed.out.starts_with("/Z-upper 1\n")) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("\ncheck value bad\n")) << listed.out;

  enginehost::write_file(image_, "not an image");
  EXPECT_EQ(mkimage("--list " + image_.string()).out, "check value bad\n");
}

TEST_F(Mkimage, EmptyDirectoryGivesAnImageWithoutFiles) {
  fs::create_directories(dir_ / "empty");
  ASSERT_EQ(mkimage(image_.string() + " " + (dir_ / "empty").string()).status, 0);
  EXPECT_EQ(mkimage("--list " + image_.string()).out, "check value good\n");
}

TEST_F(Mkimage, BadInvocations) {
  const std::pair<std::string, int> cases[] = {
      {"", 2},
      {"--list", 2},
      {"--bogus x", 2},
      {image_.string() + " " + tree_.string() + " extra", 2},
      {"--list " + (dir_ / "missing.img").string(), 1},
      {image_.string() + " " + (dir_ / "missing").string(), 1},
      {(dir_ / "no" / "such" / "out.img").string() + " " + tree_.string(), 1},
  };
  for (const auto &[arguments, status] : cases) EXPECT_EQ(mkimage(arguments).status, status) << arguments;
}

}  // namespace
