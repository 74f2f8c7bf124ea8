// Command boundaries in the printer stream, the receipt fixtures built on
// them and the readable stream view.
#include <gtest/gtest.h>

#include <string>

#include "common/receipts.h"
#include "enginehost/escpos.h"
#include "enginehost/files.h"
#include "enginehost/stream_view.h"

namespace {

using enginehost::escpos_command_length;
using namespace std::string_literals;

TEST(EscposScanner, CommandLengthsCountParametersAndData) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  const Case cases[] = {
      {"A", 1},
      {"\x10\x04\x01", 3},
      {"\x10" "A", 1},  // DLE that starts no real-time command
      {"\x10\x14\x01\x00\x01", 5},
      {"\x1b@", 2},
      {"\x1b!\x10", 3},
      {"\x1bp\x00\x19\xfa", 5},
      {"\x1b*\x00\x03\x01"s, 5 + 259},
      {"\x1b*\x21\x03\x01"s, 5 + 259 * 3},
      {"\x1b&\x03\x41\x42\x02"s + std::string(6, 'x') + "\x01" + std::string(3, 'x'), 5 + 7 + 4},
      {"\x1b" "D\x08\x10\x00"s, 5},
      {"\x1dV\x00"s, 3},
      {"\x1dV\x42\x00"s, 4},
      {"\x1dv0\x00\x02\x01\x03\x00"s, 8 + 258 * 3},
      {"\x1d(k\x04\x01"s, 5 + 260},
      {"\x1d" "8L\x01\x00\x01\x00"s, 7 + 65537},
      {"\x1dk\x43\x0d", 4 + 13},
      {"\x1dk\x04" "AB\x10\x04\x00"s, 8},
      {"\x1d*\x02\x03", 4 + 48},
      {"\x1cq\x02\x01\x00\x01\x00"s + std::string(8, 'x') + "\x02\x00\x01\x00"s, 3 + 4 + 8 + 4 + 16},
      {"\x1d\x7f", 2},  // unknown: prefix and command byte
  };
  for (const Case &c : cases) EXPECT_EQ(escpos_command_length(c.bytes), c.length) << testing::PrintToString(c.bytes);
}

TEST(EscposScanner, WaitsForTheBytesThatGiveTheLength) {
  for (std::string partial : {"\x1b"s, "\x10"s, "\x1dv0\x00\x02\x01\x03"s, "\x1d(k\x04"s, "\x1dk\x04" "AB"s,
                              "\x1b&\x03\x41\x42\x02xxxxxx"s, "\x1cq\x01\x01\x00"s, ""s})
    EXPECT_EQ(escpos_command_length(partial), 0u) << testing::PrintToString(partial);
}

TEST(ReceiptFixtures, SampleMatchesTheSampleFile) {
  EXPECT_EQ(receipts::sample_receipt(), enginehost::file_text(std::string(SAMPLES_DIR) + "/receipt.prn"));
}

TEST(ReceiptFixtures, EveryReceiptEndsOnACommandBoundary) {
  for (const auto &[name, job] : receipts::all_receipts()) {
    size_t at = 0;
    while (at < job.size()) {
      size_t length = escpos_command_length(std::string_view(job).substr(at));
      ASSERT_NE(length, 0u) << name << " at " << at;
      at += length;
    }
    EXPECT_EQ(at, job.size()) << name;
  }
  EXPECT_GE(receipts::long_receipt().size(), 4096u);
}

TEST(StreamView, CommandDataStaysInHexEvenWhenPrintable) {
  std::string job = receipts::raster_image(16, 1, "AB") + "Total\n" + receipts::qr_code("hi");
  EXPECT_EQ(enginehost::stream_view(job),
            "[1D 76 30 00 02 00 01 00 41 42]Total\n"
            "[1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03 00 31 45 31 1D 28 6B 05 00 31 50 30 68 "
            "69 1D 28 6B 03 00 31 51 30]\n");
}

}  // namespace
