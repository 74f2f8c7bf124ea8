// Barcode and QR images of rendered pages: read back from PNG files by
// zbar's own decoder, measured pixel by pixel, refused with a reason, and
// fed random data and names.
#include <gtest/gtest.h>

#include <QPainter>
#include <climits>
#include <random>
#include <vector>

#include "host/render/render_barcode.h"
#include "page_reader.h"

namespace {

constexpr QRgb kBlack = 0xff000000;
constexpr QRgb kWhite = 0xffffffff;

bool black(const QImage &image, int x, int y) { return image.pixel(x, y) == kBlack; }

bool black_and_white(const QImage &image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != kBlack && image.pixel(x, y) != kWhite) return false;
  return true;
}

// The lengths of the runs of one colour after another along a row, from its
// left edge.
std::vector<int> runs(const QImage &image, int y) {
  std::vector<int> lengths;
  for (int x = 0; x < image.width(); ++x) {
    if (x == 0 || image.pixel(x, y) != image.pixel(x - 1, y))
      lengths.push_back(1);
    else
      ++lengths.back();
  }
  return lengths;
}

// How far down from the top the shortest bar reaches (guard bars reach further).
int bar_height(const QImage &image) {
  int shortest = INT_MAX;
  for (int x = 0; x < image.width(); ++x) {
    if (!black(image, x, 0)) continue;
    int y = 0;
    while (y < image.height() && black(image, x, y)) ++y;
    shortest = std::min(shortest, y);
  }
  return shortest;
}

// The narrowest bar along the top row.
int narrowest_bar(const QImage &image) {
  const std::vector<int> lengths = runs(image, 0);
  int narrowest = INT_MAX;
  for (std::size_t i = black(image, 0, 0) ? 0 : 1; i < lengths.size(); i += 2)
    narrowest = std::min(narrowest, lengths[i]);
  return narrowest;
}

// Whether something is printed below the bars where the bars leave a gap:
// the human-readable text.
bool text_below(const QImage &image, int bars) {
  for (int y = bars + 1; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (!black(image, x, 0) && black(image, x, y)) return true;
  return false;
}

// The first and last columns with a bar.
std::pair<int, int> bar_span(const QImage &image) {
  int first = -1, last = -1;
  for (int x = 0; x < image.width(); ++x) {
    if (!black(image, x, 0)) continue;
    if (first < 0) first = x;
    last = x;
  }
  return {first, last};
}

enum kind { linear, qr };

// A linear symbol as the page shows it, its stretched bars and all.
QImage linear_image(const QString &data, const QString &symbology, int height, QString *error = nullptr) {
  const symbol_picture symbol = barcode_image(data, symbology, height, error);
  if (symbol.isNull()) return {};
  QImage page(symbol.rect({0, 0}).size(), QImage::Format_RGB32);
  page.fill(Qt::white);
  QPainter painter(&page);
  symbol.paint(painter, {0, 0}, page.rect());
  return page;
}

// A symbol as a page draws it, linear ones with bars 120 pixels high.
QImage symbol_image(kind what, const QString &data, const QString &symbology, QString *error = nullptr) {
  return what == qr ? qr_image(data, symbology, error) : linear_image(data, symbology, 120, error);
}

class RenderBarcode : public ::testing::Test {
 protected:
  // What zbar reads from the image set on a white page, one line for each
  // symbol found, without the symbol's type.
  QString read_back(const QImage &image) {
    constexpr int kMargin = 40;
    QImage page(image.width() + 2 * kMargin, image.height() + 2 * kMargin, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter(&page).drawImage(kMargin, kMargin, image);
    QString read;
    for (const QString &line : QString::fromStdString(hosttest::decoded_symbols(page)).split(u'\n', Qt::SkipEmptyParts))
      read += line.mid(line.indexOf(u':') + 1) + u'\n';
    return read;
  }
};

TEST_F(RenderBarcode, SymbolsReadBackAsTheirData) {
  const QString long_payload = QStringLiteral("VOUCHER:%1").arg(QString(91, u'7'));
  ASSERT_EQ(long_payload.size(), 99);
  const struct {
    kind what;
    QString symbology;
    QString data;
    QString read;
  } cases[] = {
      {linear, "EAN", "123456789012", "1234567890128"},
      {linear, "EAN", "1234567890128", "1234567890128"},
      {linear, "JAN", "123456789012", "1234567890128"},
      {linear, "ean", "400638133393", "4006381333931"},
      {linear, "", "123456789012", "1234567890128"},
      {linear, "CODE39", "ABC-123", "ABC-123"},
      // zbar keeps the check character as data.
      {linear, "code39-cd", "ABC-123", "ABC-123W"},
      {linear, "CODE128", "Voucher 42/x", "Voucher 42/x"},
      {linear, "CODE128-CD", "Voucher 42/x", "Voucher 42/x"},
      {linear, "Code128", "0123456789012345", "0123456789012345"},
      {qr, "QR", "https://example.com/v?id=42", "https://example.com/v?id=42"},
      {qr, "", QString::fromUtf8("Café ñ"), QString::fromUtf8("Café ñ")},
      {qr, "qr", QString::fromUtf8("Ελληνικά €"), QString::fromUtf8("Ελληνικά €")},
      {qr, "QR", long_payload, long_payload},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.symbology.toStdString() + " " + c.data.toStdString());
    QString error;
    const QImage image = symbol_image(c.what, c.data, c.symbology, &error);
    ASSERT_FALSE(image.isNull()) << error.toStdString();
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(black_and_white(image));
    EXPECT_EQ(read_back(image), c.read + u'\n');
  }
}

TEST_F(RenderBarcode, BarsAreAsTallAsAskedAndOneModuleWide) {
  const struct {
    const char *symbology;
    const char *data;
    int module;
  } symbols[] = {{"EAN", "123456789012", kEanModule},
                 {"CODE39", "ABC-123", kLinearModule},
                 {"CODE128", "Voucher 42/x", kLinearModule}};
  for (const auto &s : symbols) {
    for (const int height : {1, 2, 3, 50, 100, 101, kDrawnBarHeight, kDrawnBarHeight + 1, 997, 5000}) {
      SCOPED_TRACE(std::string(s.symbology) + " at " + std::to_string(height));
      const QImage image = linear_image(s.data, s.symbology, height);
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.format(), QImage::Format_RGB32);
      EXPECT_TRUE(black_and_white(image));
      EXPECT_NEAR(bar_height(image), height, 1);
      EXPECT_EQ(narrowest_bar(image), s.module);
      EXPECT_TRUE(text_below(image, bar_height(image)));
    }
    // Heights past any page are drawn as tall as allowed, not refused.
    for (const int height : {0, -40, INT_MIN, 1'000'000, INT_MAX}) {
      SCOPED_TRACE(std::string(s.symbology) + " at " + std::to_string(height));
      QString error;
      const QImage image = linear_image(s.data, s.symbology, height, &error);
      ASSERT_FALSE(image.isNull()) << error.toStdString();
      EXPECT_GE(bar_height(image), 1);
      EXPECT_LE(bar_height(image), 20000);
      if (height > 0) {
        EXPECT_GE(bar_height(image), 4000);
      }
    }
  }

  // EAN: at least 20 blank modules on either side of the bars.
  const QImage ean = linear_image("123456789012", "EAN", 100);
  const auto [first, last] = bar_span(ean);
  EXPECT_GE(first, 20 * kEanModule);
  EXPECT_LT(last, ean.width() - 20 * kEanModule);

  // QR: the finder pattern in the top-left corner, 7 modules of 3 pixels,
  // its middle row black 1, white 1, black 3, white 1, black 1.
  const QImage code = qr_image("https://example.com/v?id=42", "");
  ASSERT_FALSE(code.isNull());
  EXPECT_TRUE(black_and_white(code));
  // 27 bytes take version 3 (29 modules) at level M; level L holds them in version 2.
  EXPECT_EQ(code.width(), 29 * kQrModule);
  EXPECT_EQ(code.height(), code.width());
  EXPECT_EQ(runs(code, 0).front(), 21);
  EXPECT_TRUE(black(code, 0, 0));
  const std::vector<int> middle = runs(code, 3 * kQrModule + 1);
  ASSERT_GE(middle.size(), 5u);
  EXPECT_EQ(std::vector<int>(middle.begin(), middle.begin() + 5), (std::vector<int>{3, 3, 9, 3, 3}));
}

TEST_F(RenderBarcode, RefusalsSayWhy) {
  const QString huge(200'000, u'1');
  const struct {
    kind what;
    QString symbology;
    QString data;
    const char *why;  // a word the reason holds
  } cases[] = {
      {linear, "UPC", "123456789012", "symbology"},
      {linear, "QR", "123456789012", "symbology"},
      {linear, "EAN\n", "123456789012", "symbology"},
      {linear, "EAN", "", "data"},
      {linear, "EAN", "12345678901X", "character"},
      {linear, "EAN", "1234567890127", "check"},
      {linear, "EAN", "12345678901234", "long"},
      {linear, "CODE39", QString::fromUtf8("ABC\x01"), ""},
      {linear, "CODE128", QString::fromUtf8("Ω"), ""},
      {linear, "CODE128", huge, "long"},
      {qr, "CODE128", "https://example.com", "symbology"},
      {qr, "", "", "data"},
      {qr, "QR", QString(5000, u'x'), ""},
      {qr, "QR", huge, "long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.symbology.toStdString() + " " + c.data.left(20).toStdString());
    QString error = QStringLiteral("(untouched)");
    const QImage image = symbol_image(c.what, c.data, c.symbology, &error);
    EXPECT_TRUE(image.isNull());
    EXPECT_NE(error, QStringLiteral("(untouched)"));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(u'\n')) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String(c.why), Qt::CaseInsensitive)) << error.toStdString();
    // Without a place for the reason, the same refusal.
    EXPECT_TRUE(symbol_image(c.what, c.data, c.symbology).isNull());
  }
}

// Random data and names: an image is either drawn black on white or refused
// with a reason, and a good EAN still reads back afterwards.
TEST_F(RenderBarcode, RandomInputIsDrawnOrRefused) {
  std::mt19937 random(20250611);
  const QString names[] = {"", "EAN", "jan", "Code39", "CODE39-CD", "code128", "CODE128-cd", "QR", "qr", "UPC", "CODE"};
  const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  const auto random_char = [&]() -> QString {
    switch (pick(7)) {
      case 0: return QChar(u'0' + pick(10));
      case 1: return QChar(u'A' + pick(26));
      case 2: return QChar(char16_t(0x20 + pick(0x5f)));
      case 3: return QChar(char16_t(pick(0x20)));                 // control characters and NUL
      case 4: return QChar(char16_t(0xa0 + pick(0x60)));          // Latin-1
      case 5: return QChar(char16_t(0xd800 + pick(0x800)));       // a lone surrogate
      default: return QString::fromUcs4(U"\U0001F600", 1);       // outside the BMP
    }
  };
  for (int round = 0; round < 3000; ++round) {
    const int length = pick(25) == 0 ? pick(3000) : pick(40);
    QString data;
    for (int i = 0; i < length; ++i) data += random_char();
    QString name = names[pick(std::size(names))];
    if (pick(10) == 0) name += random_char();
    const int heights[] = {INT_MIN, -1, 0, 1, 1 + pick(400), INT_MAX};
    const int height = heights[pick(std::size(heights))];
    SCOPED_TRACE("round " + std::to_string(round));

    for (const bool two_d : {false, true}) {
      QString error = QStringLiteral("(untouched)");
      const QImage image = two_d ? qr_image(data, name, &error) : linear_image(data, name, height, &error);
      if (image.isNull()) {
        ASSERT_FALSE(error.isEmpty());
        ASSERT_NE(error, QStringLiteral("(untouched)"));
      } else {
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_EQ(image.format(), QImage::Format_RGB32);
        ASSERT_LE(image.height(), 20000 + 200);
        ASSERT_TRUE(black_and_white(image));
      }
    }
  }
  EXPECT_EQ(read_back(linear_image("123456789012", "EAN", 120)), QStringLiteral("1234567890128\n"));
}

}  // namespace
