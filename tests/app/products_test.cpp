// Product capture: a product's fields as the scanner hands them over,
// completed with amount, total and sign, inside the engine linked into this test.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/receipt/parser.h"
#include "app/receipt/products.h"
#include "app/road/filter.h"
#include "bsp/heap.h"
#include "bsp/romfs.h"
#include "bsp/xprint.h"
#include "common/config_files.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"

namespace {

std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

int counted_blocks;
int live_blocks() {
  counted_blocks = 0;
  heap_traverse_blocks(0, [](const heap_block_info_t *) { ++counted_blocks; });
  return counted_blocks;
}

std::string text_of(const RESULTREC &rec, const char *label) {
  const std::u16string l = wide(label);
  const xwchar_t *t = findfield(&rec, reinterpret_cast<const xwchar_t *>(l.c_str()));
  std::string out;
  for (; t && *t; ++t) out.push_back(static_cast<char>(*t));
  return out;
}

class Products : public ::testing::Test {
 protected:
  void SetUp() override { in_process_engine(); }
  void TearDown() override {
    clear_products();
    filter_force_signs(false);
    romfs_unmount();
    config_load();
  }
  void configure(uint16_t parse_opts, const std::u16string &qty_label = u"q", const std::u16string &amount_label = u"a") {
    config_files::System s;
    s.parse_opts = parse_opts;
    s.quantity_field = qty_label;
    s.amount_field = amount_label;
    romfs_unmount();
    image_ = imagebuild::build_image({{"/system.rfs", config_files::system_file(s)}});
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
  }
  // The product the line gives with the layout, as the scanner would hand it over.
  const PRODUCTREC *capture(const std::string &layout, const std::string &line) {
    RESULTREC rec{};
    const std::u16string l = wide(line), p = wide(layout);
    EXPECT_EQ(parsetext(reinterpret_cast<const xwchar_t *>(l.c_str()), reinterpret_cast<const xwchar_t *>(p.c_str()),
                        0, &rec),
              1)
        << line;
    clear_products();
    saveProduct(&rec);
    clearResultRec(&rec);
    return product_at(0);
  }
  std::string image_;
};

TEST_F(Products, AmountAndTotalAreCompletedFromQuantityAndPrice) {
  configure(0);
  const PRODUCTREC *p = capture("dTqN\"X\"pN", "APPLE 2 X 1.50");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(text_of(p->res, "a"), "3.00");
  EXPECT_EQ(text_of(p->res, "t"), "3.00");
  EXPECT_EQ(text_of(p->res, "rf"), "?");
  EXPECT_EQ(p->value, 300);
  EXPECT_EQ(p->qty, 2);

  p = capture("dTpN", "PEAR 0.80");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(text_of(p->res, "q"), "1") << "a product without a quantity counts once";
  EXPECT_EQ(p->value, 80);
  EXPECT_EQ(p->qty, 1);
}

TEST_F(Products, DiscountByItsMode) {
  struct Case {
    uint16_t opts;
    int32_t total;
  };
  for (const Case c : {Case{0x000, 250}, Case{0x100, 350}, Case{0x200, 350}}) {
    configure(c.opts);
    const PRODUCTREC *p = capture("dTaN\"D\"xN", "APPLE 3.00 D 0.50");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, c.total) << "mode " << c.opts;
  }
}

TEST_F(Products, ForcedSignsMakeEveryProductNegative) {
  configure(0x40);
  filter_force_signs(true);
  const PRODUCTREC *p = capture("dTqN\"X\"pN", "APPLE 2 X 1.50");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, -300);
  EXPECT_EQ(p->qty, -2);
  EXPECT_EQ(text_of(p->res, "t"), "-3.00");
}

TEST_F(Products, HugePricesDoNotWrap) {
  configure(0);
  const PRODUCTREC *p = capture("dTqN\"X\"pN", "GOLD 99999 X 99999.99");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, INT32_MAX) << "held at the end of the range";
}

// Amounts worked out here are written as "%0.2lf" writes hundredths: whole
// units (at least a 0), the point, two decimals and, below zero, the sign.
TEST_F(Products, WorkedOutAmountsAreWrittenAsTheFormatterWritesThem) {
  std::mt19937 rng(20250101);
  std::vector<std::pair<int, std::string>> cases = {
      {0, "0.00"}, {1, "0.01"}, {5, "0.05"}, {99, "0.99"}, {100, "1.00"}, {1234, "12.34"}, {99999999, "999999.99"}};
  for (int round = 0; round < 3000; ++round) {
    const uint32_t digits = 1 + rng() % 8;
    uint32_t v = rng();
    for (uint32_t d = digits, limit = 1; d > 0; --d) limit *= 10, v %= limit;
    cases.push_back({static_cast<int>(v), ""});
  }
  for (const bool negative : {false, true}) {
    configure(negative ? 0x40 : 0);
    filter_force_signs(negative);
    for (const auto &[cents, want] : cases) {
      const std::string price = std::to_string(cents / 100) + "." + std::to_string(cents / 10 % 10) +
                                std::to_string(cents % 10);
      const PRODUCTREC *p = capture("dTpN", "ITEM " + price);
      ASSERT_NE(p, nullptr) << price;
      const int32_t value = negative ? -cents : cents;
      char amount[16], total[16];
      xprint_snf(amount, sizeof amount, "%0.2lf", cents);
      xprint_snf(total, sizeof total, "%0.2lf", value);
      if (!want.empty()) {
        ASSERT_EQ(std::string(amount), want);
      }
      ASSERT_EQ(p->value, value) << price;
      // The amount is written before the sign is forced on it.
      ASSERT_EQ(text_of(p->res, "a"), (negative ? "-" : "") + std::string(amount)) << price;
      ASSERT_EQ(text_of(p->res, "t"), total) << price;
    }
  }
}

// A trailing minus moves to the front of the quantity, the amount and the
// price; twice over when quantity and amount share their label.
TEST_F(Products, TrailingMinusSignsMoveToTheFront) {
  struct Case {
    std::u16string qty_label;
    std::u16string amount_label;
    std::string layout;
    std::string line;
    std::string qty, amount, price, total;
  };
  const std::vector<Case> cases = {
      {u"q", u"a", "dTqTaT", "APPLE 2- 3.00-", "-2", "-3.00", "", "-3.00"},
      // The price is read before its sign moves.
      {u"q", u"a", "dTqTpT", "APPLE 2 1.50-", "2", "3.00", "-1.50", "3.00"},
      {u"q", u"a", "dTaT", "APPLE -", "1", "-", "", "0.00"},
      {u"q", u"q", "dTqT", "APPLE 5--", "--5", "--5", "", "0.00"},
      {u"q", u"q", "dTqT", "APPLE 5-", "-5", "-5", "", "-5.00"},
      {u"p", u"a", "dTpT", "APPLE 2.00-", "-2.00", "-4.00", "-2.00", "-4.00"},
  };
  for (const Case &c : cases) {
    configure(0, c.qty_label, c.amount_label);
    const PRODUCTREC *p = capture(c.layout, c.line);
    ASSERT_NE(p, nullptr) << c.line;
    const std::string q(c.qty_label.begin(), c.qty_label.end()), a(c.amount_label.begin(), c.amount_label.end());
    EXPECT_EQ(text_of(p->res, q.c_str()), c.qty) << c.line;
    EXPECT_EQ(text_of(p->res, a.c_str()), c.amount) << c.line;
    EXPECT_EQ(text_of(p->res, "p"), c.price) << c.line;
    EXPECT_EQ(text_of(p->res, "t"), c.total) << c.line;
  }
}

// Every field of the product in order: fields added under a configured label
// that another added field also uses are found, or added again, as such.
TEST_F(Products, AddedFieldsMeetTheConfiguredLabels) {
  struct Case {
    std::u16string qty_label;
    std::u16string amount_label;
    std::string line;
    std::string layout;
    std::string fields;
    int32_t value;
    int qty;
  };
  const std::vector<Case> cases = {
      {u"q", u"a", "PEAR 0.80", "dTpN", "d=PEAR p=0.80 q=1 a=0.80 t=0.80 rf=? rbc=?", 80, 1},
      {u"a", u"a", "APPLE 2.50", "dTaN", "d=APPLE a=2.50 t=2.50 rf=? rbc=?", 250, 2},
      {u"q", u"rf", "PEAR 0.80", "dTpN", "d=PEAR p=0.80 q=1 rf=0.80 t=0.80 rbc=?", 80, 1},
      {u"rbc", u"t", "PEAR 0.80", "dTpN", "d=PEAR p=0.80 rbc=1 t=0.80 t=0.80 rf=?", 80, 1},
      {u"quantityx", u"a", "PEAR 2 0.80", "dTquantityxNpN", "d=PEAR quantityx=2 p=0.80 a=1.60 t=1.60 rf=? rbc=?", 160, 2},
  };
  for (const Case &c : cases) {
    configure(0, c.qty_label, c.amount_label);
    const PRODUCTREC *p = capture(c.layout, c.line);
    ASSERT_NE(p, nullptr) << c.line;
    std::string fields;
    for (int i = 0; i < p->res.fieldcount; ++i) {
      const FIELDSTRUCT &f = p->res.fields[i];
      if (!fields.empty()) fields += ' ';
      for (const xwchar_t *t = f.label; t && *t; ++t) fields.push_back(static_cast<char>(*t));
      fields += '=';
      for (const xwchar_t *t = f.text; t && *t; ++t) fields.push_back(static_cast<char>(*t));
    }
    EXPECT_EQ(fields, c.fields) << c.line;
    EXPECT_EQ(p->value, c.value) << c.line;
    EXPECT_EQ(p->qty, c.qty) << c.line;
  }
}

TEST_F(Products, ANinthProductOnOneLineIsDropped) {
  configure(0);
  clear_products();
  for (int i = 0; i < PRODUCT_LIST_MAX + 1; ++i) {
    RESULTREC rec{};
    const std::u16string l = u"A 1.00", p = u"dTpN";
    parsetext(reinterpret_cast<const xwchar_t *>(l.c_str()), reinterpret_cast<const xwchar_t *>(p.c_str()), 0, &rec);
    saveProduct(&rec);
    clearResultRec(&rec);
  }
  EXPECT_EQ(products_captured(), PRODUCT_LIST_MAX);
}

// The scanner hands its candidate over and the product takes its fields:
// the product must read as one saved from a copy, every block the scan made
// must be freed again, and the next products must not see the old ones.
TEST_F(Products, ScannedProductsMatchSavedOnesAndFreeTheirFields) {
  const std::string layout = "qDdTpN:dT,pN";
  config_files::System s;
  s.quantity_field = u"q";
  s.amount_field = u"a";
  s.product_layout = wide(layout);
  romfs_unmount();
  image_ = imagebuild::build_image({{"/system.rfs", config_files::system_file(s)}});
  ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
  config_load();
  products_new_layout();
  const auto fields = [](const PRODUCTREC *p) {
    std::string out;
    for (int i = 0; p && i < p->res.fieldcount; ++i) {
      const FIELDSTRUCT &f = p->res.fields[i];
      for (const xwchar_t *c = f.label; c && *c; ++c) out.push_back(static_cast<char>(*c));
      out += '=';
      for (const xwchar_t *c = f.text; c && *c; ++c) out.push_back(static_cast<char>(*c));
      out += ';';
    }
    return out + std::to_string(p ? p->value : -1) + "/" + std::to_string(p ? p->qty : -1);
  };
  struct Case {
    std::vector<std::string> lines;
    std::string pattern, line;  // the same product on one line, for the copy path
  };
  const Case cases[] = {
      {{"3 Eggs 0.40"}, "qDdTpN", "3 Eggs 0.40"},
      {{"Milk", "1.15"}, "dTpN", "Milk 1.15"},
      {{"Tea", "-0.50"}, "dTpN", "Tea -0.50"},
      {{"Bread", "2.00"}, "dTpN", "Bread 2.00"},
  };
  const int live = live_blocks();
  for (int round = 0; round < 3; ++round) {
    for (const Case &c : cases) {
      clear_products();
      products_reset_scanner();
      for (const std::string &line : c.lines)
        products_scan_line(reinterpret_cast<const xwchar_t *>(wide(line).c_str()), -1);
      ASSERT_EQ(products_captured(), 1) << c.line;
      const std::string scanned = fields(product_at(0));
      EXPECT_EQ(scanned, fields(capture(c.pattern, c.line))) << c.line;
    }
  }
  clear_products();
  products_reset_scanner();
  EXPECT_EQ(live_blocks(), live) << "blocks left by the scan";
}

}  // namespace
