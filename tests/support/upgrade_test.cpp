// Loading the stored configuration, in a program that links the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/logger.h"
#include "bsp/byteorder.h"
#include "bsp/romfs.h"
#include "common/in_process_engine.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "support/blob.h"
#include "support/upgrade.h"

namespace {

namespace fs = std::filesystem;

std::string found(const char *path) {
  romfs_data_t d{};
  if (romfs_mmap(path, &d) != 0) return "<none>";
  return std::string(static_cast<const char *>(d.ptr), d.len);
}

std::vector<std::string> error_lines(const std::string &start) {
  std::vector<std::string> lines;
  for (const std::string &l : in_process_engine().debug_lines())
    if (l.starts_with(start)) lines.push_back(l);
  return lines;
}

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override { in_process_engine(); }
  void TearDown() override {
    upgrade_cleanup();
    fs::remove(config());
  }
  static fs::path config() { return fs::path(in_process_engine().data_dir()) / "data" / "config.img"; }
  static void store(const std::string &bytes) { ASSERT_TRUE(enginehost::write_file(config(), bytes)); }
};

TEST_F(Upgrade, EachValidLoadReplacesTheImageAndAnInvalidOneKeepsTheImageInUse) {
  store("not an image");
  upgrade_load();
  EXPECT_EQ(found("/system.rfs"), "<none>") << "nothing valid at start: nothing mounted";
  EXPECT_EQ(upgrade_config_version(), 0u);

  store(imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "first"}, {"/only-first", "1"}}), 7));
  upgrade_load();
  EXPECT_EQ(found("/system.rfs"), "first");
  EXPECT_EQ(upgrade_config_version(), 7u);

  store(imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "second"}}), 0x80000008));
  upgrade_load();
  EXPECT_EQ(found("/system.rfs"), "second");
  EXPECT_EQ(found("/only-first"), "<none>");
  EXPECT_EQ(upgrade_config_version(), 8u);

  std::string broken = imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "third"}}), 9);
  broken.pop_back();
  store(broken);
  upgrade_load();
  EXPECT_EQ(found("/system.rfs"), "second") << "checked before the image in use goes";
  EXPECT_EQ(upgrade_config_version(), 8u);
  EXPECT_TRUE(in_process_engine().has_debug_line("upgrade.c(error): configuration block in not valid"));
  const std::vector<std::string> errors = error_lines("Error : Configuration image");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(),
            "Error : Configuration image " + config().string() + " is cut short: its image has " +
                std::to_string(broken.size() - 4) + " of the " + std::to_string(broken.size() - 3) +
                " bytes its header gives: the image in use (version 00000008) stays until a valid one is there; the "
                "site controller sends one once the link to it is up (./run writes a sample one where there is no "
                "file)");

  store(imagebuild::stored_config(imagebuild::build_image({{"/system.rfs", "fourth"}}), 10));
  EXPECT_EQ(upgrade_load(), 0);
  EXPECT_EQ(found("/system.rfs"), "fourth");

  // A good check value over a file whose size runs past the image: built
  // wrong, and refused whole before the image in use goes.
  std::string built_wrong = imagebuild::build_image({{"/system.rfs", "fifth"}});
  put_le32(reinterpret_cast<uint8_t *>(built_wrong.data()) + 8 + 10, 1000);  // the first node's file size
  imagebuild::seal_image(built_wrong);
  store(imagebuild::stored_config(built_wrong, 11));
  EXPECT_EQ(upgrade_load(), -1);
  EXPECT_EQ(found("/system.rfs"), "fourth");
  EXPECT_EQ(upgrade_config_version(), 10u);
  EXPECT_EQ(error_lines("Error : Configuration image").back(),
            "Error : Configuration image " + config().string() +
                " does not hold together: file /system.rfs at byte 8 of its image has 1000 bytes of data, running "
                "past the image's files, which end at byte " + std::to_string(built_wrong.size() - 2) +
                ": the image in use (version 0000000a) stays until a valid one is there; the site controller sends "
                "one once the link to it is up (./run writes a sample one where there is no file)");
  upgrade_cleanup();
  EXPECT_EQ(found("/system.rfs"), "<none>");
  EXPECT_EQ(upgrade_config_version(), 0u);
}

TEST_F(Upgrade, NewImageFlagsByType) {
  store(imagebuild::stored_config(imagebuild::build_image({}), 1));
  upgrade_load();  // loading clears the configuration flag
  EXPECT_EQ(upgrade_new(UPGRADE_TYPE_CONFIG), 0);
  EXPECT_EQ(upgrade_new(UPGRADE_TYPE_FIRMWARE), 0);
  EXPECT_EQ(upgrade_new(UPGRADE_TYPE_EXTENSION), 0);
  EXPECT_EQ(upgrade_new(static_cast<upgrade_type_t>(3)), -1);
  EXPECT_EQ(upgrade_new(static_cast<upgrade_type_t>(255)), -1);
}

// The engine started in a data directory without an image: the error that
// says so is kept in the event log that goes to the site controller, not
// cleared by the start of the log itself.
TEST_F(Upgrade, TheStartsErrorIsKeptInTheEventLog) {
  const std::string missing = "Configuration image " + config().string() + " is missing: receipts pass unchanged";
  bool kept = false;
  const uint8_t *p = blob_data();
  for (size_t at = 0; at + LOGGER_ENTRY_HEADER_SIZE <= blob_used();) {
    const size_t length = p[at + 5] | p[at + 6] << 8;
    kept = kept || std::string(reinterpret_cast<const char *>(p + at + LOGGER_ENTRY_HEADER_SIZE), length)
                       .starts_with(missing);
    at += LOGGER_ENTRY_HEADER_SIZE + length;
  }
  EXPECT_TRUE(kept) << missing;
}

}  // namespace
