// The product scanner over multi-line product layouts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/receipt/prodscan.h"
#include "common/in_process_engine.h"
#include "pattern_text.h"

namespace {

std::vector<std::string> products;
void keep_product(RESULTREC *product) { products.push_back(captures(*product)); }

class ProductScan : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    products.clear();
  }
  void TearDown() override { scanReset(&scan); }
  void start(const std::string &layout) { scanInit(wide(layout).data(), &scan); }
  // Lines given with their length, as line assembly's are.
  void feed(const std::vector<std::string> &lines) {
    for (const std::string &line : lines)
      scanProduct(wide(line).data(), keep_product, &scan, static_cast<int>(line.size()));
  }
  static SCANREC scan;
};
SCANREC ProductScan::scan;

TEST_F(ProductScan, LinesOfAProductCollateInOrder) {
  start("descT,descT,aN");
  feed({"RED", "APPLE", "1.00", "x"});
  EXPECT_EQ(products, std::vector<std::string>{"desc=REDAPPLE;a=1.00;"});
}

// Two formats agree on the first two lines; the longer one is listed first.
TEST_F(ProductScan, AnAmbiguousProductWaitsForTheNextLineOrTheFlush) {
  const std::string layout = "dT,aN,\"EACH\":dT,aN";
  start(layout);
  feed({"APPLE", "1.50"});
  EXPECT_TRUE(products.empty());
  feed({"EACH"});
  EXPECT_EQ(products, std::vector<std::string>{"d=APPLE;a=1.50;"});

  scanReset(&scan);
  products.clear();
  feed({"APPLE", "1.50", "BANANA"});  // the longer format fails: the shorter one's product
  EXPECT_EQ(products, std::vector<std::string>{"d=APPLE;a=1.50;"});

  scanReset(&scan);
  products.clear();
  feed({"APPLE", "1.50"});
  scanFlush(keep_product, &scan);
  EXPECT_EQ(products, std::vector<std::string>{"d=APPLE;a=1.50;"});
}

TEST_F(ProductScan, AFormatWithoutPatternsHoldsNothingBack) {
  start(":dTaN");
  feed({"APPLE 1.50", "PEAR 2.00"});
  EXPECT_EQ(products, (std::vector<std::string>{"d=APPLE;a=1.50;", "d=PEAR;a=2.00;"}));
  EXPECT_EQ(scan.formatmax, 2);
  EXPECT_EQ(scan.formats[0].patterns, 0);
}

TEST_F(ProductScan, AnOverlongLineOrAResetBreaksProductsInProgress) {
  start("dT,aN");
  feed({"APPLE", std::string(PARSER_LINE_MAX + 1, 'x'), "1.50"});
  scanProduct(wide("APPLE").data(), keep_product, &scan);
  scanReset(&scan);
  feed({"1.50"});
  EXPECT_TRUE(products.empty());
}

TEST_F(ProductScan, TenLineFormatsAndANewLayout) {
  start("aD,aD,aD,aD,aD,aD,aD,aD,aD,aD,aD");
  EXPECT_EQ(scan.formats[0].patterns, SCAN_DEPTH);
  feed({"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"});
  EXPECT_EQ(products, std::vector<std::string>{"a=1234567890;"});
  feed({"1", "2"});
  scanReinit(wide("aD").data(), &scan);  // candidates of the old layout are freed
  feed({"7"});
  EXPECT_EQ(products.back(), "a=7;");
  scanInit(nullptr, &scan);
  feed({"7"});
  EXPECT_EQ(products.size(), 2u);
}

// The scanner as it first was, every candidate moved down a place on each
// line, kept here to compare against: products as captures, in order.
class ReferenceScanner {
 public:
  explicit ReferenceScanner(const std::vector<std::string> &formats) : formats_(formats) {
    for (const std::string &f : formats_) {
      int n = 0;
      xwchar_t piece[PARSER_PIECE_SIZE];
      while (n < SCAN_DEPTH && getpattern(wide(f).data(), n, piece, PARSER_PIECE_SIZE)) ++n;
      patterns_.push_back(n);
      candidates_.emplace_back(SCAN_DEPTH);
    }
  }
  void line(const std::string &text) {
    const bool usable = text.size() <= PARSER_LINE_MAX;
    for (size_t f = 0; f < formats_.size(); ++f) {
      std::vector<RESULTREC> &c = candidates_[f];
      clearResultRec(&c.back());
      c.pop_back();
      c.insert(c.begin(), RESULTREC{});
      if (patterns_[f] == 0) continue;
      c[0].ok = usable;
      for (int i = 0; i < patterns_[f]; ++i) {
        if (!c[i].ok) continue;
        RESULTREC rec{};
        if (usable && parsetext(wide(text).data(), wide(formats_[f]).data(), i, &rec) == 1) {
          merge_results(&c[i], &rec);
        } else {
          c[i].ok = false;
        }
        clearResultRec(&rec);
      }
      if (c[patterns_[f] - 1].ok) c[patterns_[f] - 1].ready = true;
    }
    hand_out(false);
  }
  void flush() { hand_out(true); }
  ~ReferenceScanner() {
    for (auto &c : candidates_) {
      for (RESULTREC &r : c) clearResultRec(&r);
    }
  }
  std::vector<std::string> products;

 private:
  void hand_out(bool flush) {
    int depth = 0;
    for (int n : patterns_) depth = std::max(depth, n);
    while (depth > 0) {
      int counted = 0;
      int chosen = -1;
      for (size_t f = 0; f < formats_.size(); ++f) {
        const RESULTREC &c = candidates_[f][depth - 1];
        if (patterns_[f] == 0 || !c.ok) continue;
        ++counted;
        if (c.ready && (flush || counted == 1)) chosen = static_cast<int>(f);
      }
      if (chosen < 0) {
        --depth;
        continue;
      }
      products.push_back(captures(candidates_[chosen][depth - 1]));
      const int used = patterns_[chosen];
      for (auto &c : candidates_) {
        for (int k = depth - 1; k >= 0 && k >= depth - used; --k) c[k].ok = c[k].ready = false;
      }
      depth -= used;
    }
  }
  std::vector<std::string> formats_;
  std::vector<int> patterns_;
  std::vector<std::vector<RESULTREC>> candidates_;
};

// Random layouts of several formats, some sharing their first lines, over
// random lines: the same products in the same order, flush included.
TEST_F(ProductScan, RandomLayoutsGiveTheProductsOfTheFirstScanner) {
  std::mt19937 rng(4242);
  const std::vector<std::string> shapes = {"dT", "aN", "\"EACH\"", "dT aN", "d*", "qD\" x\"", "aN~\"0\"", ""};
  const std::vector<std::string> words = {"APPLE", "1.50", "EACH", "PEAR 2.00", "3 x", "0", "-", "7.25", "",
                                          "x 4 y"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t handed = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> formats;
    std::string layout;
    const size_t count = 1 + pick(4);
    for (size_t f = 0; f < count; ++f) {
      std::string format;
      const size_t lines = pick(12);
      for (size_t l = 0; l < lines; ++l) format += (l ? "," : "") + shapes[pick(shapes.size() - 1)];
      formats.push_back(format);
      layout += (f ? ":" : "") + format;
    }
    if (layout.empty()) continue;
    products.clear();
    start(layout);
    ReferenceScanner reference(formats);
    const size_t lines = pick(40);
    for (size_t l = 0; l < lines; ++l) {
      const std::string text = words[pick(words.size())];
      // Every other line measured by the scanner, the rest given with their length.
      scanProduct(wide(text).data(), keep_product, &scan, l % 2 ? static_cast<int>(text.size()) : -1);
      reference.line(text);
    }
    scanFlush(keep_product, &scan);
    reference.flush();
    ASSERT_EQ(products, reference.products) << "layout " << layout;
    handed += products.size();
  }
  EXPECT_GT(handed, 200u) << "too few products to compare";
}

}  // namespace
