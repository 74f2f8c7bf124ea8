// The pump through the loaded engine, in a program of its own: the module
// tests link the engine in, and a process holds one engine host at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/escpos_table.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

// Through the loaded engine: what the POS sends to the display on the shared
// line reaches the printer port between a deselect and a select.
TEST(PumpOnEngine, DisplayDataIsReplayedBetweenDeselectAndSelect) {
  enginehost::EngineHost host;
  std::filesystem::create_directories(host.data_dir() + "data");
  const std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()}});
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
  host.start();
  host.feed(0, "A\n\x1b=\x02" "DISPLAY" "\x1b=\x01" "B\n");
  ASSERT_TRUE(host.run_until_idle());
  const std::string &out = host.output(1);
  EXPECT_NE(out.find("\x1b=\x02" "DISPLAY" "\x1b=\x01"), std::string::npos) << out;
  EXPECT_EQ(out.find("DISPLAY"), out.rfind("DISPLAY")) << "once";
}

}  // namespace
