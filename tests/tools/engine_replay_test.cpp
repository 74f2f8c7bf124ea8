// engine-replay as the checks and the main job call it.
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/run_command.h"
#include "enginehost/files.h"
#include "enginehost/stream_view.h"
#include "imagebuild/imagebuild.h"

namespace {

namespace fs = std::filesystem;

// The engine's debug lines go to standard error.
CommandResult replay(const std::string &arguments, const std::string &debug_to = "/dev/null") {
  return run_command(std::string(ENGINE_REPLAY_PATH) + " " + arguments + " 2>" + debug_to);
}

class EngineReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("engine-replay-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  const std::string sample_ = std::string(SAMPLES_DIR) + "/receipt.prn";
};

TEST_F(EngineReplay, SampleReceiptReachesThePrinterUnchanged) {
  fs::path out = dir_ / "printer.bin";
  fs::path replies = dir_ / "replies.bin";
  std::ofstream(replies, std::ios::binary) << std::string("\x10\x04\x01\x12", 4);
  CommandResult r = replay("--in " + sample_ + " --printer-replies " + replies.string() + " --out " + out.string() +
                 " --ms-per-byte 1 --data-dir " + (dir_ / "data").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(enginehost::file_text(out), enginehost::file_text(sample_));
  EXPECT_TRUE(r.out.empty());
}

TEST_F(EngineReplay, ViewShowsTextAndControlBytes) {
  CommandResult r = replay("--in " + sample_ + " --view");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[1B 40 1B 61 01 1B 21 30]CORNER SHOP\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[1D 56 42 00]\n"), std::string::npos);
  EXPECT_NE(r.out.find("bytes to the printer, 0 bytes to the POS"), std::string::npos);
}

TEST_F(EngineReplay, MkimageImageIsStoredAsVersionOneAndMountedAtStart) {
  fs::create_directories(dir_ / "tree");
  enginehost::write_file(dir_ / "tree" / "system.rfs", "record");
  fs::path image = dir_ / "config.img";
  ASSERT_EQ(run_command(std::string(MKIMAGE_PATH) + " " + image.string() + " " + (dir_ / "tree").string()).status, 0);
  fs::path debug = dir_ / "debug.txt";
  CommandResult r = replay("--in /dev/null --image " + image.string() + " --data-dir " + (dir_ / "data").string(),
                           debug.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(enginehost::file_text(dir_ / "data" / "data" / "config.img"),
            std::string("\x01\0\0\0", 4) + enginehost::file_text(image));
  EXPECT_NE(enginehost::file_text(debug).find("upgrade.c(info): configuration block is valid (version=00000001)\n"),
            std::string::npos);
}

TEST_F(EngineReplay, StoredConfigIsCopiedAsItIsAndAnythingElseRefused) {
  const std::string stored = imagebuild::stored_config(imagebuild::build_image({{"/a", "b"}}), 0x1234);
  struct Case {
    std::string bytes;
    int status;
    std::string placed;
  };
  const Case cases[] = {
      {stored, 0, stored},
      {"image bytes", 1, ""},
      {"", 1, ""},
      {stored.substr(0, 6), 1, ""},  // header and half a magic
  };
  for (const Case &c : cases) {
    fs::remove_all(dir_ / "data");
    fs::path image = dir_ / "given.img";
    enginehost::write_file(image, c.bytes);
    CommandResult r = replay("--in /dev/null --image " + image.string() + " --data-dir " + (dir_ / "data").string());
    EXPECT_EQ(r.status, c.status) << c.bytes.size();
    EXPECT_EQ(enginehost::file_text(dir_ / "data" / "data" / "config.img"), c.placed) << c.bytes.size();
  }
}

TEST_F(EngineReplay, SecondsKeepTheEngineRunningOnTheRealClockWithRealSockets) {
  auto started = std::chrono::steady_clock::now();
  std::string address = "127.41." + std::to_string(getpid() % 250 + 1) + ".1";  // apart from other runs
  CommandResult r = replay("--in /dev/null --out /dev/null --net-bind " + address + " --seconds 1");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(120)) << "it stops, however slow a sanitizer build on a busy machine";
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(replay("--in /dev/null --out /dev/null --seconds 600").status, 0) << "on the fake clock";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120)) << "far less than 600 s";
}

TEST_F(EngineReplay, BadInvocationsFailWithAReason) {
  EXPECT_EQ(replay("--bogus").status, 2);
  EXPECT_EQ(replay("--ms-per-byte x").status, 2);
  EXPECT_EQ(replay("--in").status, 2);
  EXPECT_EQ(replay("--in " + (dir_ / "missing").string()).status, 1);
  EXPECT_EQ(replay("--in /dev/null --library " + (dir_ / "nolib.so").string()).status, 1);
  EXPECT_EQ(replay("--in /dev/null --net-bind 10.0.0.1 --seconds 1").status, 1) << "only loopback addresses";
  EXPECT_EQ(replay("--in /dev/null --net-bind localhost --seconds 1").status, 1);
  EXPECT_EQ(replay("--in /dev/null --seconds -1").status, 2);
  EXPECT_EQ(replay("--in /dev/null --seconds 86401").status, 2);
  EXPECT_EQ(replay("--in /dev/null --follow " + (dir_ / "more").string()).status, 2) << "only with --seconds";
}

TEST(StreamView, GroupsControlBytesWithTheirCommandByte) {
  EXPECT_EQ(enginehost::stream_view(std::string("\x1b@Hi\r\n\x1d" "V\x00", 9)), "[1B 40]Hi[0D]\n[1D 56 00]\n");
  EXPECT_EQ(enginehost::stream_view("\x1b!0A\x1dVB\x03z"), "[1B 21 30]A[1D 56 42 03]z\n");  // printable parameters
  EXPECT_EQ(enginehost::stream_view("\x1b"), "[1B]\n");
  EXPECT_EQ(enginehost::stream_view(""), "");
}

}  // namespace
