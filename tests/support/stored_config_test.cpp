// The stored configuration image as the loaded engine finds it at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

namespace fs = std::filesystem;
using enginehost::EngineHost;

constexpr const char *valid_line = "upgrade.c(info): configuration block is valid (version=00000001)";
constexpr const char *invalid_line = "upgrade.c(error): configuration block in not valid";
constexpr const char *missing_line = "upgrade.c: can not read config file";
// What the event log says after the file's name and what is wrong with it.
constexpr const char *no_image_advice =
    ": receipts pass unchanged until a valid image is there; the site controller sends one once the link to it is "
    "up (./run writes a sample one where there is no file)";

size_t blocks_from_upgrade(const EngineHost &host) {
  size_t n = 0;
  for (const auto &[p, tag] : host.live_blocks()) n += tag.starts_with("support/upgrade.cpp");
  return n;
}

std::vector<std::string> error_lines(const EngineHost &host) {
  std::vector<std::string> lines;
  for (const std::string &l : host.debug_lines())
    if (l.starts_with("Error : ")) lines.push_back(l);
  return lines;
}

class StoredConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stored-config-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path config() const { return dir_ / "data" / "config.img"; }
  fs::path dir_;
  const std::string image_ = imagebuild::build_image({{"/system.rfs", "record"}});
};

// Without a usable file the engine passes receipts unchanged, and its
// event log names the file, what is wrong with it and where a good one
// comes from.
TEST_F(StoredConfig, WhatTheEngineSaysAboutTheStoredFileAtStart) {
  const std::string valid = imagebuild::stored_config(image_, 1);
  std::string changed = valid, longer = valid;
  changed[changed.size() - 8] ^= 1;  // a byte of the file's contents
  longer[10] ^= 1;                   // the image's length, 65,536 more
  std::string built_wrong = image_;  // a good check, but the file's size runs past the image
  built_wrong[8 + 10] = 100;
  imagebuild::seal_image(built_wrong);
  const std::string image_size = std::to_string(image_.size());
  struct Case {
    const char *what;
    std::optional<std::string> stored;  // none: no file
    const char *line;
    size_t blocks_kept;
    std::string wrong;  // empty: no error
  };
  const Case cases[] = {
      {"valid", valid, valid_line, 1, ""},
      {"bit 31 is not part of the version", imagebuild::stored_config(image_, 0x80000001), valid_line, 1, ""},
      {"one byte changed", changed, invalid_line, 0, "fails its check: a byte of it is wrong"},
      {"its length changed", longer, invalid_line, 0,
       "is cut short: its image has " + image_size + " of the " + std::to_string(image_.size() + 65536) +
           " bytes its header gives"},
      {"cut short", valid.substr(0, valid.size() - 5), invalid_line, 0,
       "is cut short: its image has " + std::to_string(image_.size() - 5) + " of the " + image_size +
           " bytes its header gives"},
      {"a file running past the image", imagebuild::stored_config(built_wrong, 1), invalid_line, 0,
       "does not hold together: file /system.rfs at byte 8 of its image has 100 bytes of data, running past the "
       "image's files, which end at byte " + std::to_string(image_.size() - 2)},
      {"bare image without the header", image_, invalid_line, 0,
       "holds no configuration image after its 4-byte version header"},
      {"header only", std::string(4, '\1'), invalid_line, 0,
       "is cut short: 4 bytes, too few for its 4-byte version header and an image"},
      {"shorter than the header", std::string(3, '\1'), invalid_line, 0,
       "is cut short: 3 bytes, too few for its 4-byte version header and an image"},
      {"empty file", std::string(), missing_line, 0, "is empty"},
      {"no file", std::nullopt, missing_line, 0, "is missing"},
  };
  const std::string receipt = "\x1b@Milk 1.15\nBread 2.40\n\x1d" "V\x01";
  for (const Case &c : cases) {
    fs::remove(config());
    if (c.stored) {
      ASSERT_TRUE(enginehost::write_file(config(), *c.stored));
    }
    EngineHost host(enginehost::Options{.data_dir = dir_.string() + "/"});
    host.start();
    EXPECT_TRUE(host.has_debug_line(c.line)) << c.what;
    if (c.stored && !c.stored->empty()) {
      EXPECT_TRUE(host.has_debug_line("Config " + config().string() + " len=" + std::to_string(c.stored->size())))
          << c.what;
    }
    EXPECT_EQ(error_lines(host), c.wrong.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"Error : Configuration image " +
                                                                            config().string() + " " + c.wrong +
                                                                            no_image_advice})
        << c.what;
    if (!c.wrong.empty()) {
      host.feed(0, receipt);
      EXPECT_TRUE(host.run_until_idle());
      EXPECT_EQ(host.output(1), receipt) << c.what;
    }
    EXPECT_EQ(blocks_from_upgrade(host), c.blocks_kept) << c.what;
    host.stop();
    EXPECT_EQ(blocks_from_upgrade(host), 0u) << c.what;  // the image is freed at cleanup
  }
}

TEST_F(StoredConfig, FileLongerThanTheLargestImageIsRefused) {
  ASSERT_TRUE(enginehost::write_file(config(), imagebuild::stored_config(image_, 1)));
  fs::resize_file(config(), 4 + 52428800 + 1);  // sparse: the valid image, then zeros
  EngineHost host(enginehost::Options{.data_dir = dir_.string() + "/"});
  host.start();
  EXPECT_TRUE(host.has_debug_line(invalid_line));
  EXPECT_EQ(error_lines(host), std::vector<std::string>{"Error : Configuration image " + config().string() +
                                                        " is larger than any image can be (more than 52428804 "
                                                        "bytes)" + no_image_advice});
  EXPECT_EQ(blocks_from_upgrade(host), 0u);
  for (const auto &call : host.memtrack_calls()) EXPECT_LT(call.size, 52428800) << call.tag;  // never read in
}

TEST_F(StoredConfig, StartCreatesTheDataDirectory) {
  fs::remove_all(dir_ / "data");
  EngineHost host(enginehost::Options{.data_dir = dir_.string() + "/"});
  host.start();
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  EXPECT_TRUE(host.has_debug_line(missing_line));
}

}  // namespace
