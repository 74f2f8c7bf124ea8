// The product scanner over multi-line product layouts.
#include <gtest/gtest.h>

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
  void feed(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) scanProduct(wide(line).data(), keep_product, &scan);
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

}  // namespace
