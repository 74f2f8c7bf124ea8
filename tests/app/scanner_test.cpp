// Scanner framing as the host meets it: scanner blocks framed by the host's
// framing parameter and the configured prefix, and scans that come back
// with the framing they arrived in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/device/scanner.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "host_messages.h"

namespace {

using host_messages::EngineSetup;
namespace tf = trigger_file;

using ScannerFraming = host_messages::HostMessages;

using Messages = std::vector<std::string>;

struct OutputCase {
  const char *name;
  std::string prefix;
  int framing;
  std::string content;
  Messages sent;
};
// Failure messages name the case rather than dump its bytes.
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class FramedOutput : public ScannerFraming, public ::testing::WithParamInterface<OutputCase> {
 protected:
  // A scanner block with the content, printed by a line trigger.
  Messages block_output(const std::string &prefix, int framing, const std::string &content) {
    EngineSetup s;
    s.triggers = {tf::text(1, u"SCAN", {tf::after_block(1)})};
    s.blocks = {{1, content, "", 64}};
    s.system.scanner_prefix = prefix;
    s.params.scan_framing = framing;
    start(s);
    host_->feed(0, receipts::text_line("SCAN") + receipts::partial_cut(0));
    EXPECT_TRUE(host_->run_until_idle());
    return take(6);
  }
};

TEST_P(FramedOutput, LeavesAsTheFramingAndPrefixSay) {
  const OutputCase &c = GetParam();
  EXPECT_EQ(block_output(c.prefix, c.framing, c.content), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramedOutput,
    ::testing::Values(
        OutputCase{"CrLf", "", SCN_F_CRLF, "12345", {"12345\r\n"}},
        OutputCase{"StxEtxWithPrefix", "AB", SCN_F_STXETX, "12345", {"\x02" "AB12345\x03"}},
        OutputCase{"F3", "", SCN_F_F1 + 2, "12345", {"12345\x82"}},
        OutputCase{"F12", "", SCN_F_F12, "12345", {"12345\x8B"}},
        OutputCase{"TwoCodesTwoMessages", "", SCN_F_TAB, "111\r\n\r\n222\n", {"111\t", "222\t"}},
        OutputCase{"PrefixKeptToItsField", "ABCDEFGHIJ", SCN_F_CR, "1", {"ABCDEFGHI1\r"}},
        OutputCase{"UnknownFramingAddsNothing", "", 99, "12345", {"12345"}},
        OutputCase{"StxAloneAddsNothing", "", SCN_F_STX, "12345", {"12345"}}),
    [](const ::testing::TestParamInfo<OutputCase> &p) { return std::string(p.param.name); });

TEST_F(ScannerFraming, ScansComeBackWithTheFramingTheyArrivedIn) {
  EngineSetup s;
  s.system.scanner_prefix = "P";
  start(s);
  struct Case {
    std::string scan;
    Messages back;
  };
  const Case cases[] = {
      {"\x02" "123\x03", {"\x02" "P123\x03"}},
      {"123\x03", {"P123\x03"}},  // ETX without STX is no framing
      {"ABC\r\n", {"PABC\r\n"}},
      {"ABC\n", {"PABC\n"}},
      {"ABC\r", {"PABC\r"}},
      {"AB C ", {"PAB C "}},
      {"ABC\x82", {"PABC\x82"}},
      {"\x02" "ABC", {"PABC"}},  // STX alone is recognised and nothing is put back
      {"\r\n", {}},              // only framing: nothing left to send
      {"\n", {}},
      {"", {}},
  };
  for (const Case &c : cases) {
    forget();
    send(6, c.scan);
    EXPECT_EQ(take(6), c.back) << c.scan;
  }
}

TEST_F(ScannerFraming, OutputToTheSerialAndPs2TargetsGoesNowhere) {
  start({}, true);
  const std::string code = "12345";
  const auto *bytes = reinterpret_cast<const uint8_t *>(code.data());
  scanner_output_data(SCN_T_SERIAL, bytes, 5, SCN_F_CR);
  scanner_output_data(SCN_T_PS2, bytes, 5, SCN_F_CR);
  EXPECT_TRUE(host_->posmsgs().empty());
  scanner_output_data(SCN_T_NET_HID, bytes, 5, SCN_F_CR);
  EXPECT_EQ(take(1), Messages{"12345\r"});
}

}  // namespace
