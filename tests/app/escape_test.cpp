// The block escape language through its three readers, in the engine linked
// into this test: escaped blocks printed by the output pump, the render
// reader's code points, and the keyboard reader's bytes. Field values come
// from the parameters of the print job being printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/printer/printer.h"
#include "app/receipt/chit.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/value/vtable.h"
#include "bsp/netbuff.h"
#include "bsp/romfs.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/host_stream_ports.h"
#include "common/wall_clock.h"
#include "imagebuild/imagebuild.h"

namespace {

using namespace std::string_literals;

std::vector<uint32_t> rendered;
void collect(uint32_t codepoint) { rendered.push_back(codepoint); }

// Code points as bytes, for code points up to 0xFF.
std::string narrow(const std::vector<uint32_t> &points) {
  std::string s;
  for (uint32_t p : points) s.push_back(p <= 0xFF ? static_cast<char>(p) : '?');
  return s;
}

class Escapes : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    use_host_stream_ports();
    fake_now = utc(2025, 3, 7, 9, 5, 7);
    rtc_set_wall_clock(fake_wall_clock);
    const uint8_t actions[] = {0, 0};  // an empty list: the job is there for its parameters
    vtable_t *params = vtable_create();
    for (auto [k, v] : {std::pair{"amount", "1250"}, {"code", "1D6B00"}, {"odd", "1D6"}, {"num", "6566"},
                        {"name", "\xC3\xA9"}})
      vtable_add_utf8(params, k, v);
    job_ = chitq_chit_create(actions, params);
    printerChit(job_);
  }
  void TearDown() override {
    printerChit(nullptr);
    chitq_chit_destroy(job_);
    rtc_set_wall_clock(nullptr);
    romfs_unmount();
  }

  void mount(const std::string &content, std::vector<imagebuild::ImageFile> extra = {}) {
    romfs_unmount();
    extra.push_back({"/control.rfs", escpos::receipt_printer_table()});
    extra.push_back({"/data.rfs", config_files::data_file({{1, content, "desc", BLOCK_ESCAPED}})});
    image_ = imagebuild::build_image(extra);
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    filterNewConfig();
    initPrinter(false);
  }

  // The printer reader: the block printed by the pump, as the printer gets it.
  std::string printed(const std::string &content, std::vector<imagebuild::ImageFile> extra = {}) {
    mount(content, std::move(extra));
    printerPrintBlock(PRNPORT, findblock(1));
    std::string out;
    for (int i = 0; i < 2000 && !(printerIsIdle() && i > 0); ++i) {
      managePrinter(filterIdle());
      uint8_t b;
      while (netbuff1_tx_get(&b)) out.push_back(static_cast<char>(b));
    }
    EXPECT_TRUE(printerIsIdle()) << "the block ends";
    return out;
  }
  static std::string render(const std::string &content) {
    rendered.clear();
    printer_render_process_text(reinterpret_cast<const uint8_t *>(content.data()), static_cast<int>(content.size()),
                                collect);
    return narrow(rendered);
  }
  static std::string keyboard(const std::string &content) {
    xbuffer_t out;
    xbuffer_setup(&out);
    decode_block(&out, reinterpret_cast<const uint8_t *>(content.data()), static_cast<uint32_t>(content.size()));
    std::string s(reinterpret_cast<const char *>(out.ptr), out.cnt);
    xbuffer_clear(&out);
    return s;
  }

  chitq_chit_t *job_ = nullptr;
  std::string image_;
};

TEST_F(Escapes, EachReaderOnEachCode) {
  struct Case {
    const char *name;
    std::string content, printer, render, keyboard;
  };
  const Case cases[] = {
      {"literal", "A\xFF\xFF" "B", "A\xFF" "B", "A\xFF" "B", "A\xFF" "B"},
      {"lone escape at the end", "A\xFF", "A", "A", "A"},
      {"unknown code", "A\xFF\x07" "B", "AB", "AB", "AB"},
      {"field", "<\xFF\x00" "amount\0>"s, "<1250>", "<1250>", "<1250>"},
      {"field with a format", "\xFF\x00" "8.2amount\0"s, "   12.50", "   12.50", "   12.50"},
      {"field without a value", "a\xFF\x00nope\0b"s, "ab", "ab", "ab"},
      {"field without its NUL ends the content", "x\xFF\x00" "amo"s, "x", "x", "x"},
      {"hex marker", "\xFF\x00&code\0"s, "\x1d\x6b\x00"s, "\x1d\x6b\x00"s, ""},
      {"hex marker, odd last digit dropped", "\xFF\x00&odd\0"s, "\x1d", "\x1d", ""},
      {"decimal marker", "\xFF\x00#num\0"s, "AB", "AB", ""},
      {"counted run", "\xFF\xFC\xFF\x00&code\0\xFF\xFB"s, "\x03\x1d\x6b\x00"s, "\x1d\x6b\x00"s, ""},
      {"counted text", "\xFF\xFC" "abc\xFF\xFB!", "\x03" "abc!", "abc!", "abc!"},
      {"end of a run that was not opened", "a\xFF\xFB" "b", "ab", "ab", "ab"},
      {"pool fields print elsewhere", "a\xFF\x00key:*\0b"s, "ab", "ab", "ab"},
      {"pool request parameters print elsewhere", "a\xFF\x00key::request.*\0b"s, "ab", "ab", "ab"},
      {"reprint", "a\xFF\x95" "b", "ab", "ab", "ab"},
      {"local time", "t\xFF\x84", "t9:05:07", "t9:05:07", "t"},
      {"local date", "\xFF\x85", "7/3/2025", "7/3/2025", ""},
      {"UTC time and date", "\xFF\x97 \xFF\x96", "9:05:07 7/3/2025", "9:05:07 7/3/2025", " "},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(printed(c.content), c.printer) << c.name;
    EXPECT_EQ(render(c.content), c.render) << c.name;
    EXPECT_EQ(keyboard(c.content), c.keyboard) << c.name;
  }
}

TEST_F(Escapes, CountedRunKeepsWhatFits) {
  const std::string run = "\xFF\xFC" + std::string(300, 'a') + "\xFF\xFB";
  EXPECT_EQ(printed(run), "\xFF" + std::string(255, 'a')) << "pieces past 255 bytes are lost";
  EXPECT_EQ(printed("\xFF\xFC" "ab\xFF\xFC" "c\xFF\xFB"), "\x01" "c") << "a second start begins again";
}

TEST_F(Escapes, PrinterTranslatesTextButNotValues) {
  // é lives on page 16 of this printer; the value is sent as the job gave it.
  const std::string content = "\xC3\xA9\xFF\x00name\0"s;
  EXPECT_EQ(printed(content, {{"/uc_latin", escpos::char_table(0x00E9, 0x01, {{16, 0x82}})}}),
            "\x1bt\x10\x82\xC3\xA9\x1bt\x00"s);
  EXPECT_EQ(render(content), "\xE9\xC3\xA9") << "a character, then the value's bytes one by one";
}

TEST_F(Escapes, RenderReaderPassesHostCommands) {
  EXPECT_EQ(render("a\xFF\x00@IMG x\0b"s), "a\xFF@IMG x\0b"s);
  const std::string long_text(260, 'c');
  EXPECT_EQ(render("\xFF\x00@"s + long_text + '\0'), long_text + '\0') << "too long: read as text";
  EXPECT_EQ(render("\xFF\x00@IMG"s), "") << "a command cut off by the end";
}

}  // namespace
