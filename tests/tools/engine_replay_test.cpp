// engine-replay as the checks and the main job call it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "enginehost/files.h"
#include "enginehost/stream_view.h"

namespace {

namespace fs = std::filesystem;

struct ReplayResult {
  int status;
  std::string out;
};

ReplayResult replay(const std::string &arguments) {
  std::string command = std::string(ENGINE_REPLAY_PATH) + " " + arguments + " 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  ReplayResult r{-1, {}};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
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
  ReplayResult r = replay("--in " + sample_ + " --printer-replies " + replies.string() + " --out " + out.string() +
                 " --ms-per-byte 1 --data-dir " + (dir_ / "data").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(enginehost::file_text(out), enginehost::file_text(sample_));
  EXPECT_TRUE(r.out.empty());
}

TEST_F(EngineReplay, ViewShowsTextAndControlBytes) {
  ReplayResult r = replay("--in " + sample_ + " --view");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[1B 40 1B 61 01 1B 21 30]CORNER SHOP\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[1D 56 42 00]\n"), std::string::npos);
  EXPECT_NE(r.out.find("bytes to the printer, 0 bytes to the POS"), std::string::npos);
}

TEST_F(EngineReplay, ImageIsPlacedWhereTheEngineReadsIt) {
  fs::path image = dir_ / "config.img";
  std::ofstream(image, std::ios::binary) << "image bytes";
  ReplayResult r = replay("--in /dev/null --image " + image.string() + " --data-dir " + (dir_ / "data").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(enginehost::file_text(dir_ / "data" / "data" / "config.img"), "image bytes");
}

TEST_F(EngineReplay, BadInvocationsFailWithAReason) {
  EXPECT_EQ(replay("--bogus").status, 2);
  EXPECT_EQ(replay("--ms-per-byte x").status, 2);
  EXPECT_EQ(replay("--in").status, 2);
  EXPECT_EQ(replay("--in " + (dir_ / "missing").string()).status, 1);
  EXPECT_EQ(replay("--in /dev/null --library " + (dir_ / "nolib.so").string()).status, 1);
}

TEST(StreamView, GroupsControlBytesWithTheirCommandByte) {
  EXPECT_EQ(enginehost::stream_view(std::string("\x1b@Hi\r\n\x1d" "V\x00", 9)), "[1B 40]Hi[0D]\n[1D 56 00]\n");
  EXPECT_EQ(enginehost::stream_view("\x1b!0A\x1dVB\x03z"), "[1B 21 30]A[1D 56 42 03]z\n");  // printable parameters
  EXPECT_EQ(enginehost::stream_view("\x1b"), "[1B]\n");
  EXPECT_EQ(enginehost::stream_view(""), "");
}

}  // namespace
