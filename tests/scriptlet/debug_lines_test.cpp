// Debug lines of scripts' runs, as the host's log gets them from receipts
// whose lines run script blocks: every byte of a script's text reads as
// UTF-8 or as an escape. The engine is linked into this program so that
// the event log's records can be read as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linked_scripts.h"
#include "script_image.h"

namespace {

using namespace linked_scripts;

constexpr uint16_t LOGGED_BLOCK = 1;  // runs code of the test's own under its name

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

class DebugLines : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool stored = false;
    if (!stored) {
      store_image(script_image::files({{"LOGGED", "", "GUID-LOGGED"}}), 1);
      stored = true;
    }
  }
};

// What a script's text becomes on a debug line: UTF-8 as it is, and every
// byte that is no part of a character (or is a control character) as
// "\xHH", so that the line reads back to the text exactly.
TEST_F(DebugLines, BytesThatAreNotUtf8AreShownEscaped) {
  struct Case {
    std::string code;  // Lua writes a byte as \ddd, in decimal
    std::string line;  // the line holding "U8"
  };
  const Case cases[] = {
      {"print.debug('U8 Käse 1,50 €, 😀')", "DEBUG: U8 Käse 1,50 €, 😀"},
      {R"(print.debug('U8 \255'))", R"(DEBUG: U8 \xff)"},
      {R"(print.debug('U8 a\255b\254c'))", R"(DEBUG: U8 a\xffb\xfec)"},
      {R"(print.debug('U8 \195'))", R"(DEBUG: U8 \xc3)"},                       // cut off at the end
      {R"(print.debug('U8 \195( \226\130'))", R"(DEBUG: U8 \xc3( \xe2\x82)"},  // cut off inside
      {R"(print.debug('U8 \192\175'))", R"(DEBUG: U8 \xc0\xaf)"},               // an overlong '/'
      {R"(print.debug('U8 \237\160\128'))", R"(DEBUG: U8 \xed\xa0\x80)"},       // a surrogate
      {R"(print.debug('U8 \244\144\128\128'))", R"(DEBUG: U8 \xf4\x90\x80\x80)"},  // past U+10FFFF
      {R"(print.debug('U8 \128\191'))", R"(DEBUG: U8 \x80\xbf)"},               // no lead byte
      {R"(print.debug('U8 \194\133 next'))", R"(DEBUG: U8 \xc2\x85 next)"},     // a C1 control, NEL
      {R"(print.debug('U8 \\\255 \\x'))", R"(DEBUG: U8 \\\xff \\x)"},
      {R"(print.string('U8 \255'))", R"(SCRIPT: U8 \xff)"},
      {R"(error('U8 \255', 0))", R"(Error : scriptlet_execute: GUID-LOGGED lua_pcall(2) - U8 \xff)"},
      // Cut at 1024 bytes, before a character, never inside one.
      {"print.debug('U8 ' .. ('a'):rep(1020) .. '€')", "DEBUG: U8 " + repeated("a", 1020) + "... (3 bytes left out)"},
      {R"(print.debug('U8 ' .. ('\128'):rep(1100)))",
       "DEBUG: U8 " + repeated(R"(\x80)", 1021) + "... (79 bytes left out)"},
  };
  for (const Case &c : cases) {
    const size_t mark = debug_mark();
    run(c.code, LOGGED_BLOCK);
    const std::vector<std::string> shown = debug_since(mark, "U8 ");
    ASSERT_FALSE(shown.empty()) << c.code;
    EXPECT_EQ(shown[0], c.line) << c.code;
  }
}

}  // namespace
