// Data blocks and site parameters as the host reads them through the exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/blocks/datablocks.h"
#include "common/config_files.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

TEST(BlockExports, ObjectByGuidAndPrinterName) {
  enginehost::EngineHost host;
  std::string image = imagebuild::build_image(
      {{"/data.rfs", config_files::data_file({{1, "logo bytes", "Shop logo", BLOCK_ESCAPED}, {2, "x"}})},
       {"/guids.rfs", config_files::guids_file({"{LOGO}", "{X}"})},
       {"/params.rfs", config_files::params_file({{"_printer", "Front till"}})}});
  std::filesystem::create_directories(host.data_dir() + "data");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
  host.start();

  const void *data = nullptr, *name = nullptr;
  uint8_t flags = 0;
  int namelen = 0;
  int len = host.slave().slave_get_object(reinterpret_cast<const uint8_t *>("{LOGO}"), &data, &flags, &name, &namelen);
  ASSERT_EQ(len, 10);
  EXPECT_EQ(std::string(static_cast<const char *>(data), 10), "logo bytes");
  EXPECT_EQ(std::string(static_cast<const char *>(name), namelen), "Shop logo");
  EXPECT_EQ(flags, BLOCK_ESCAPED);
  EXPECT_TRUE(host.has_debug_line("object {LOGO} id=1"));
  EXPECT_STREQ(host.slave().slave_printer_name(), "Front till");
}

}  // namespace
