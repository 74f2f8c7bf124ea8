// The property store as the loaded engine keeps it across starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "support/property_defaults.h"

namespace {

namespace fs = std::filesystem;
using enginehost::EngineHost;

class PropertyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("property-store-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "registry");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void start_and_stop() {
    EngineHost host(enginehost::Options{.data_dir = dir_.string()});
    host.start();
    host.run_for(100);
  }
  fs::path registry() const { return dir_ / "registry"; }
  fs::path dir_;
};

TEST_F(PropertyStore, FreshDataDirectoryGetsEveryDefault) {
  start_and_stop();
  size_t files = std::distance(fs::directory_iterator(registry()), fs::directory_iterator());
  EXPECT_EQ(files, PROPERTY_DEFAULT_COUNT);
  for (const property_t &row : property_defaults)
    EXPECT_EQ(enginehost::file_text(registry() / row.name), std::string("P") + row.value + '\0') << row.name;
}

TEST_F(PropertyStore, StoredValuesSurviveRestartsAndAreNeverOverwrittenByDefaults) {
  std::ofstream(registry() / "printer.copies", std::ios::binary) << std::string("P2\0", 3);
  start_and_stop();
  start_and_stop();
  EXPECT_EQ(enginehost::file_text(registry() / "printer.copies"), std::string("P2\0", 3));
  EXPECT_EQ(enginehost::file_text(registry() / "device.role"), std::string("P-1\0", 4));
}

TEST_F(PropertyStore, MoreKeysThanTheCacheHoldsLoseNoStoredValue) {
  // Names that sort first fill the cache; the stored printer.copies is not
  // loaded, yet its value must stand.
  for (int i = 0; i < 250; ++i)
    std::ofstream(registry() / ("aaa." + std::to_string(1000 + i)), std::ios::binary) << std::string("Pv\0", 3);
  std::ofstream(registry() / "printer.copies", std::ios::binary) << std::string("P7\0", 3);
  start_and_stop();
  EXPECT_EQ(enginehost::file_text(registry() / "printer.copies"), std::string("P7\0", 3));
  for (const property_t &row : property_defaults) EXPECT_TRUE(fs::exists(registry() / row.name)) << row.name;
}

}  // namespace
