// Random POS streams and printer replies through the whole road of the
// loaded engine: it must take every byte, come to rest and never crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "common/escpos_table.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/printer_model.h"
#include "imagebuild/imagebuild.h"

namespace {

// Bytes that start commands are common in print streams: weight them.
std::string random_stream(std::mt19937 &rng, size_t n) {
  static const char starts[] = {'\x1b', '\x1d', '\x10', '\x1c', '\n', '\r', '\0', '\x0c'};
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const unsigned pick = rng() % 4;
    if (pick == 0) s.push_back(starts[rng() % sizeof starts]);
    else if (pick == 1) s.push_back(static_cast<char>(rng()));
    else s.push_back(static_cast<char>('A' + rng() % 26));
  }
  return s;
}

TEST(RoadRandom, EveryByteIsTakenAndTheEngineComesToRest) {
  enginehost::EngineHost host;
  std::string image = imagebuild::build_image(
      {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
  std::filesystem::create_directories(host.data_dir() + "data");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, 1)));
  host.start();
  enginehost::PrinterModel printer;
  host.attach_printer(printer);

  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    host.feed(0, random_stream(rng, 50 + rng() % 2000));
    if (rng() % 4 == 0) host.feed(1, random_stream(rng, rng() % 40));
    host.refuse_stream(1, rng() % 5 == 0);
    host.run_for(rng() % 3000);
    host.refuse_stream(1, false);
    ASSERT_TRUE(host.run_until_idle(2000, 120000)) << "round " << round;
    ASSERT_EQ(host.pending(0), 0u) << "round " << round;
    ASSERT_EQ(host.pending(1), 0u) << "round " << round;
    host.output(0).clear();
    host.output(1).clear();
  }
}

}  // namespace
