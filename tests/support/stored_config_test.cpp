// The stored configuration image as the loaded engine finds it at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

namespace fs = std::filesystem;
using enginehost::EngineHost;

constexpr const char *valid_line = "upgrade.c(info): configuration block is valid (version=00000001)";
constexpr const char *invalid_line = "upgrade.c(error): configuration block in not valid";
constexpr const char *missing_line = "upgrade.c: can not read config file";

size_t blocks_from_upgrade(const EngineHost &host) {
  size_t n = 0;
  for (const auto &[p, tag] : host.live_blocks()) n += tag.starts_with("support/upgrade.cpp");
  return n;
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

TEST_F(StoredConfig, WhatTheEngineSaysAboutTheStoredFileAtStart) {
  std::string corrupt = imagebuild::stored_config(image_, 1);
  corrupt[10] ^= 1;
  struct Case {
    const char *what;
    std::optional<std::string> stored;  // none: no file
    const char *line;
    size_t blocks_kept;
  };
  const Case cases[] = {
      {"valid", imagebuild::stored_config(image_, 1), valid_line, 1},
      {"bit 31 is not part of the version", imagebuild::stored_config(image_, 0x80000001), valid_line, 1},
      {"one byte changed", corrupt, invalid_line, 0},
      {"bare image without the header", image_, invalid_line, 0},
      {"header only", std::string(4, '\1'), invalid_line, 0},
      {"shorter than the header", std::string(3, '\1'), invalid_line, 0},
      {"empty file", std::string(), missing_line, 0},
      {"no file", std::nullopt, missing_line, 0},
  };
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
