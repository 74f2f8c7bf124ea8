// The configuration image the terminal of ./run starts with, loaded by the
// engine: the engine reports the image's number to the host (the status
// window's "Slave Config") and prints it with the printer's name in its
// settings, as the image was stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "enginehost/engine_host.h"

namespace {

TEST(TerminalImage, EngineReportsTheImagesNumberAndPrinter) {
  enginehost::EngineHost host;
  std::filesystem::create_directories(host.data_dir() + "data");
  const std::string image = host.data_dir() + "data/config.img";
  ASSERT_EQ(std::system((std::string(CONFIG_IMAGE_PATH) + " " + image).c_str()), 0);
  host.start();
  ASSERT_TRUE(host.run_until_idle());

  const std::string ping = "PINGv1.0.0 TILL1";
  host.slave().slave_pos_send(2, reinterpret_cast<const uint8_t *>(ping.data()), static_cast<uint16_t>(ping.size()));
  ASSERT_TRUE(host.run_until_idle());
  ASSERT_FALSE(host.posmsgs().empty());
  const std::string pong = host.posmsgs().back().bytes;
  EXPECT_EQ(pong.substr(pong.rfind(' ')), " 1") << pong;

  host.output(1).clear();
  const std::string settings = "/$-PSLAVE";
  host.slave().slave_pos_send(1, reinterpret_cast<const uint8_t *>(settings.data()),
                              static_cast<uint16_t>(settings.size()));
  host.run_until_idle();
  EXPECT_NE(host.output(1).find("Config ID 1 ESC/POS 80mm\r\n"), std::string::npos) << host.output(1);
}

}  // namespace
