// The renderer and its language: the tokenizer and the command reader as
// tables, then real pages from the renderer's worker thread, written as PDF
// files (and once printed through a private print server), turned into
// images by poppler and read back: text and colours where the commands put
// them, page sizes in millimetres, images at their size and intensity, and
// barcodes and QR codes decoded by zbar. The example page of the docs'
// reference is printed as the docs hold it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "cups_server.h"
#include "documented_block.h"
#include "engine_fixture.h"
#include "engine_objects.h"
#include "event_loop.h"
#include "host/render/render_barcode.h"
#include "host/render/render_language.h"
#include "host/render/render_page.h"
#include "host/render/renderer.h"
#include "own_temp_folder.h"
#include "page_reader.h"
#include "print_server_rescue.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pumped_until;

// ---- the language -------------------------------------------------------

class recording_sink : public render_sink {
 public:
  explicit recording_sink(bool open) : open_(open) {}
  bool page_open() const override { return open_; }
  void add_char(QChar c) override { seen += c; }
  void run_command(const QString &command) override { seen += "<" + command + ">"; }
  QString seen;

 private:
  bool open_;
};

TEST(RenderLanguage, TokenizerSplitsCharactersAndCommands) {
  struct row {
    bool page_open;
    QString job, expected;
  };
  const QChar ff(0xFF);
  const row rows[] = {
      {true, "ab\ncd\r\x01", "abcd"},            // control codes in plain text are dropped
      {false, "ab", ""},                          // no page: plain text is dropped
      {false, "{x{\n", "x\n"},                    // after a brace, page or no page
      {true, "{{ {} {\n", "{ } \n"},              // the brace escapes
      {true, "x{@C=RED}y", "x<@C=RED>y"},
      {true, "{@A}{@b=1,2}{@MOVE=}", "<@A><@b=1,2><@MOVE=>"},
      {true, "x{@C=RED", "x"},                    // an open command at the end goes
      {true, "{@a{b}c", "<@a{b>c"},
      {false, "{@START_PORTRAIT}", "<@START_PORTRAIT>"},
      {true, QString(ff) + "@C=RED" + QChar(0) + "x", "<@C=RED>x"},  // the engine's form
      {false, QString(ff) + "@START_PORTRAIT" + QChar(0), "<@START_PORTRAIT>"},
      {true, QString(ff) + "a" + ff, QString(ff) + "a" + ff},  // a lone 0xFF is a character
      {true, QString(ff) + "@X", ""},
  };
  for (const row &r : rows) {
    recording_sink sink(r.page_open);
    process_job(r.job, sink);
    EXPECT_EQ(sink.seen, r.expected) << r.job.toStdString();
  }
}

TEST(RenderLanguage, CommandsArgumentsAndColours) {
  struct command_row {
    QString text, name;
    QStringList args;
    bool cut;
  };
  const QString long_arg(150, 'q');
  const command_row commands[] = {
      {"@move=1,2", "MOVE", {"1", "2"}, false},
      {"@PRINT", "PRINT", {}, false},
      {"@X=", "X", {}, false},
      {"@X=a,,b,", "X", {"a", "", "b"}, false},
      {"@X=,a", "X", {"", "a"}, false},
      {"@X= a ,b", "X", {" a ", "b"}, false},
      {"@X=a=b", "X", {"a=b"}, false},
      {"@BC2D=" + long_arg + ",QR", "BC2D", {QString(99, 'q')}, true},
      {"@" + QString(120, 'n'), QString(99, 'N'), {}, true},
  };
  for (const command_row &row : commands) {
    const render_command parsed = parse_command(row.text);
    EXPECT_EQ(parsed.name, row.name) << row.text.toStdString();
    EXPECT_EQ(parsed.args, row.args) << row.text.toStdString();
    EXPECT_EQ(parsed.cut, row.cut) << row.text.toStdString();
  }

  struct colour_row {
    QString text;
    std::optional<quint32> value;
  };
  const colour_row colours[] = {
      {"red", 0x0000FF},       {"Yellow", 0x00FFFF},    {"NONE", kNoColour},    {"ltgray", 0xC0C0C0},
      {"clRed", 0x0000FF},     {"CLSKYBLUE", 0xF0CAA6}, {"$FF00", 0x00FF00},    {"16711680", 0xFF0000},
      {"-1", 0xFFFFFFFF},      {"$7FFFFFFF", kNoColour}, {"pink", std::nullopt}, {"", std::nullopt},
      {"$", std::nullopt},     {"$123456789", std::nullopt}, {"$-1", std::nullopt}, {"12x", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const colour_row &row : colours) EXPECT_EQ(colour_from_name(row.text), row.value) << row.text.toStdString();
}

// ---- pages --------------------------------------------------------------

constexpr int kDpi = render_page::kPageResolution;
int px(int tenths_mm) { return tenths_mm * kDpi / 254; }

bool dark(QRgb pixel) { return qRed(pixel) < 100 && qGreen(pixel) < 100 && qBlue(pixel) < 100; }
bool red(QRgb pixel) { return qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90; }
bool near_colour(QRgb pixel, int r, int g, int b, int slack = 8) {
  return std::abs(qRed(pixel) - r) <= slack && std::abs(qGreen(pixel) - g) <= slack && std::abs(qBlue(pixel) - b) <= slack;
}

// Pixels in a rectangle of the image that pass a test.
template <typename Test>
int count_pixels(const QImage &image, QRect area, Test test) {
  area = area.intersected(image.rect());
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) count += test(image.pixel(x, y)) ? 1 : 0;
  return count;
}

// A job as the engine hands it: UTF-16 code units, low byte first.
QByteArray engine_form(const QString &job) {
  return QByteArray(reinterpret_cast<const char *>(job.utf16()), job.size() * 2);
}

class RenderedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.set_sys_log(&lines_);
    renderer_ = std::make_unique<Trenderer>(log_, folder_, [this](const QByteArray &id, qint64 offset, char *into, qint64 length) {
      EXPECT_EQ(QThread::currentThread(), app_.thread());  // the engine is the GUI thread's
      if (offset == 0) asked_.push_back(id);
      return hosttest::read_object(objects_, id, offset, into, length);
    });
    QObject::connect(renderer_.get(), &Trenderer::page_printed, [this](const QString &output) { printed_.push_back(output); });
  }

  // Waits until this many pages have been printed in all and the queue is empty.
  bool printed(size_t pages) { return idle() && pumped_until([&] { return printed_.size() >= pages; }, 5s); }
  // Waits until the queue is empty and what the worker posted has arrived.
  bool idle() {
    const bool empty = pumped_until([&] { return renderer_->queued() == 0; }, 300s);
    QCoreApplication::processEvents();
    return empty;
  }
  bool logged(const QString &part) const {
    return std::any_of(lines_.rows().begin(), lines_.rows().end(), [&](const sys_log_row &row) { return row.msg.contains(part); });
  }
  QImage page(size_t index) const { return hosttest::pdf_page_image(printed_.at(index).toStdString(), kDpi); }
  QStringList pdf_files() const { return QDir(folder_).entryList({"*"}, QDir::Files, QDir::Name); }

  hosttest::sandbox box_;
  hosttest::own_temp_folder temp_{box_.root() / "tmp"};
  QApplication &app_ = hosttest::ensure_gui_application();
  QString folder_ = QString::fromStdString((box_.data_dir() / "vouchers").string());
  sys_log lines_{box_.data_dir().string() + "/"};
  host_log log_;
  std::map<QByteArray, QByteArray> objects_;
  std::vector<QByteArray> asked_;
  std::vector<QString> printed_;
  std::unique_ptr<Trenderer> renderer_;
};

TEST_F(RenderedPages, APageOpenedByOneJobIsPrintedByTheNext) {
  renderer_->render_text(QString("{@START_PORTRAIT=1000,1000}Test{@C=RED} Page{@MOVE=100,100}{@IMAGE=TAVOLY_TEST_LOGO}"));
  // The same job as the engine hands it, with an odd byte after it.
  renderer_->render_text(engine_form("{@MOVE=0,0}{@PRINT}") + '\x7f');
  ASSERT_TRUE(printed(1));
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(pdf_files(), QStringList{QFileInfo(printed_[0]).fileName()});  // nothing half written is left
  const QSizeF size = hosttest::pdf_page_size_mm(printed_[0].toStdString());
  EXPECT_NEAR(size.width(), 100, 0.3);
  EXPECT_NEAR(size.height(), 100, 0.3);
  EXPECT_EQ(hosttest::pdf_page_count(printed_[0].toStdString()), 1);

  const QImage image = page(0);
  ASSERT_FALSE(image.isNull());
  // "Test" in black at the top-left corner, " Page" in red to its right.
  const int line = px(80);
  EXPECT_GT(count_pixels(image, {0, 0, px(100), line}, dark), 40);
  EXPECT_EQ(count_pixels(image, {0, 0, px(70), line}, red), 0);
  EXPECT_GT(count_pixels(image, {px(90), 0, px(300), line}, red), 40);
  // The test picture at 10 mm, 10 mm, one picture pixel to a printer pixel.
  const int at = px(100);
  EXPECT_TRUE(near_colour(image.pixel(at + 45, at + 50), 0, 0, 255)) << std::hex << image.pixel(at + 45, at + 50);
  EXPECT_TRUE(near_colour(image.pixel(at + 155, at + 50), 255, 0, 0));
  EXPECT_TRUE(dark(image.pixel(at + 100, at + 3)));
  EXPECT_TRUE(near_colour(image.pixel(at + 100, at + 50), 255, 255, 255));
  EXPECT_TRUE(near_colour(image.pixel(at + 100, at + 104), 255, 255, 255));  // it ends at 100 pixels
  EXPECT_TRUE(logged("Render Command : @START_PORTRAIT=1000,1000"));
}

TEST_F(RenderedPages, PageSizesInTenthsOfAMillimetre) {
  struct row {
    QString start;
    double width_mm, height_mm;
  };
  const row rows[] = {
      {"{@start_portrait}", 51.2, 100},          // names in any case; the default page
      {"{@START_PORTRAIT=700}", 51.2, 100},      // one argument: the default page
      {"{@START_PORTRAIT=800,600}", 80, 60},
      {"{@START_LANDSCAPE}", 51.2, 100},         // the paper 100 x 51.2 turned
      {"{@START_LANDSCAPE=600,900}", 90, 60},
  };
  for (const row &r : rows) renderer_->render_text(r.start + "x{@PRINT}");
  ASSERT_TRUE(printed(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const QSizeF size = hosttest::pdf_page_size_mm(printed_[i].toStdString());
    EXPECT_NEAR(size.width(), rows[i].width_mm, 0.3) << rows[i].start.toStdString();
    EXPECT_NEAR(size.height(), rows[i].height_mm, 0.3) << rows[i].start.toStdString();
  }
}

TEST_F(RenderedPages, TextColumnAlignmentAndBlockColour) {
  renderer_->render_text(QString("{@START_PORTRAIT=1000,1000}{@MOVE=100,100}{@TW=400,RIGHT,YELLOW}Hi\n"
                                 "{@SIZE=30}{@B=1}{@TW=-1,centre}Mid{@MOVE=0,700}{@BK=BLUE}{@C=WHITE}Blue{@PRINT}"));
  ASSERT_TRUE(printed(1));
  const QImage image = page(0);
  ASSERT_FALSE(image.isNull());
  const int left = px(100), right = left + px(400), top = px(100);
  const auto yellow = [](QRgb p) { return near_colour(p, 255, 255, 0, 20); };
  // The block fills the column from x for the two lines laid out in it.
  EXPECT_TRUE(yellow(image.pixel(left + 2, top + 2)));
  EXPECT_TRUE(yellow(image.pixel(right - 2, top + 2)));
  EXPECT_FALSE(yellow(image.pixel(left - 3, top + 2)));
  EXPECT_FALSE(yellow(image.pixel(right + 3, top + 2)));
  // "Hi" at the column's right edge.
  EXPECT_GT(count_pixels(image, {right - px(60), top, px(60), px(60)}, dark), 20);
  EXPECT_EQ(count_pixels(image, {left, top, px(250), px(60)}, dark), 0);
  // "Mid" centred in a column as wide as the page from x, below the
  // column's text: y moves on by the bottom of the text laid out, which is
  // counted from the page's top (so by the old y once more).
  const int page_width = image.width();
  const QRect band(0, top, page_width, image.height() - top - px(400));
  int min_x = page_width, max_x = 0;
  for (int y = band.top(); y <= band.bottom(); ++y)
    for (int x = 0; x < page_width; ++x)
      if (dark(image.pixel(x, y)) && (x < left || x > right)) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
      }
  ASSERT_LT(min_x, max_x);
  EXPECT_NEAR((min_x + max_x) / 2.0, left + page_width / 2.0, px(30));
  EXPECT_TRUE(yellow(image.pixel(left + 2, 2 * top + px(60) + 5)));
  // At 0, 70 mm: white text on blue character backgrounds, centred still,
  // on the yellow block that stays in force.
  const int blue_top = px(700) + 5;
  const auto blue = [](QRgb p) { return near_colour(p, 0, 0, 255, 30); };
  EXPECT_GT(count_pixels(image, {page_width / 2 - px(50), blue_top, px(100), px(50)}, blue), 200);
  EXPECT_EQ(count_pixels(image, {0, blue_top, page_width / 2 - px(150), px(50)}, blue), 0);
  EXPECT_TRUE(yellow(image.pixel(5, blue_top)));
}

TEST_F(RenderedPages, ImagesFromTheEngineAtTheirSizeAndIntensity) {
  objects_["GUID-1"] = hosttest::bitmap_file({10, 10}, Qt::black);
  objects_["GUID-2"] = "not a bitmap";
  renderer_->render_text(QString("{@START_PORTRAIT=1000,1000}{@MOVE=100,100}{@IMAGE=GUID-1,300,200,50}"
                                 "{@MOVE=500,500}{@IMAGE=GUID-1}{@IMAGE=GUID-2}{@IMAGE=GUID-3}"
                                 "{@MOVE=700,700}{@IMAGE=GUID-1,100,100,0}{@PRINT}"));
  ASSERT_TRUE(printed(1));
  // Each object is read once for the page.
  EXPECT_EQ(asked_, (std::vector<QByteArray>{"GUID-1", "GUID-2", "GUID-3"}));
  const QImage image = page(0);
  ASSERT_FALSE(image.isNull());
  // 30 mm by 20 mm at half intensity: black prints as 127.
  const QRect half(px(100), px(100), px(300), px(200));
  EXPECT_TRUE(near_colour(image.pixel(half.center()), 127, 127, 127, 6)) << std::hex << image.pixel(half.center());
  EXPECT_TRUE(near_colour(image.pixel(half.left() + 3, half.bottom() - 3), 127, 127, 127, 6));
  EXPECT_TRUE(near_colour(image.pixel(half.right() + 4, half.center().y()), 255, 255, 255));
  EXPECT_TRUE(near_colour(image.pixel(half.center().x(), half.bottom() + 4), 255, 255, 255));
  // Its own size without width and height: 10 printer pixels.
  const int at = px(500);
  EXPECT_TRUE(dark(image.pixel(at + 5, at + 5)));
  EXPECT_TRUE(near_colour(image.pixel(at + 13, at + 5), 255, 255, 255));
  // Intensity 0 draws nothing.
  EXPECT_TRUE(near_colour(image.pixel(px(700) + 5, px(700) + 5), 255, 255, 255));
  EXPECT_TRUE(logged("Render image GUID-2 is not a bitmap"));
}

TEST_F(RenderedPages, BarcodesAndQrCodesReadBack) {
  renderer_->render_text(QString("{@START_PORTRAIT=800,1600}{@MOVE=50,50}{@BC=123456789012,EAN}"
                                 "{@MOVE=50,400}{@BC=Voucher 42,code128}"
                                 "{@MOVE=50,700}{@BC2D=https://example.com/v?id=42,QR}"
                                 "{@MOVE=50,1200}{@BC=ABC-12,CODE39,100}{@PRINT}"));
  ASSERT_TRUE(printed(1));
  const QImage image = page(0);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(hosttest::decoded_symbols(image),
            "CODE-128:Voucher 42\nCODE-39:ABC-12\nEAN-13:1234567890128\nQR-Code:https://example.com/v?id=42");
}

// Bars 60 mm tall at the page's own resolution: a strip across them at any
// height reads, the stretched top as much as the rest.
TEST_F(RenderedPages, TallBarsScanAtEveryHeight) {
  const struct {
    const char *symbology, *data, *read;
  } codes[] = {{"CODE39", "ABC-123", "CODE-39:ABC-123"},
               {"CODE128", "Voucher 42", "CODE-128:Voucher 42"},
               {"EAN", "400123456789", "EAN-13:4001234567891"}};
  for (const auto &code : codes)
    renderer_->render_text(QString("{@START_PORTRAIT=700,800}{@MOVE=50,50}{@BC=%1,%2,600}{@PRINT}").arg(code.data, code.symbology));
  ASSERT_TRUE(printed(std::size(codes)));
  const int top = px(50), bars = px(600);
  for (size_t i = 0; i < std::size(codes); ++i) {
    SCOPED_TRACE(codes[i].symbology);
    const QImage image = page(i);
    ASSERT_FALSE(image.isNull());
    // Strips in the stretched top (the bars' first pixels drawn again) and
    // in the bars drawn as they stand.
    for (const int y : {2, 30, bars - kDrawnBarHeight - 10, bars - kDrawnBarHeight + 10, bars - 60}) {
      SCOPED_TRACE(y);
      QImage strip(image.width(), 40, QImage::Format_RGB32);
      strip.fill(Qt::white);
      QPainter(&strip).drawImage(QPoint(0, 16), image.copy(0, top + y, image.width(), 8));
      EXPECT_EQ(hosttest::decoded_symbols(strip), codes[i].read);
    }
  }
}

// ---- the docs' example page -------------------------------------------

// The line of docs/configuration.md that the example page's fence follows.
constexpr char kExampleMark[] = "**Example page**";

// The fenced block after the mark's line, as it stands; empty when the docs
// have no such block.
QString documented_example() {
  return hosttest::documented_block(QStringLiteral(CONFIGURATION_DOC), QLatin1String(kExampleMark)).join(u'\n');
}

// The lines of text the example shows: its commands left out, "{" and a
// line feed a line break, every other line feed only a line of the docs.
QStringList shown_lines(QString page) {
  page.remove(QRegularExpression(R"(\{@[^}]*\})"));
  QStringList lines;
  for (QString line : page.split("{\n")) {
    line = line.remove(u'\n').simplified();
    if (!line.isEmpty()) lines << line;
  }
  return lines;
}

TEST_F(RenderedPages, TheDocumentedExamplePagePrints) {
  const QString example = documented_example();
  ASSERT_FALSE(example.isEmpty()) << "no fenced block after a line starting " << kExampleMark << " in " << CONFIGURATION_DOC;
  const QRegularExpression barcode_command(R"(\{@(?:BC|BARCODE)=([^,}]*),)", QRegularExpression::CaseInsensitiveOption);
  const QStringList barcodes = [&] {
    QStringList data;
    for (const QRegularExpressionMatch &match : barcode_command.globalMatch(example)) data << match.captured(1);
    return data;
  }();
  ASSERT_EQ(barcodes.size(), 1) << example.toStdString();
  const QStringList lines = shown_lines(example);
  ASSERT_GE(lines.size(), 2) << example.toStdString();

  renderer_->render_text(engine_form(example));
  ASSERT_TRUE(printed(1)) << "the example page did not print:\n" << example.toStdString();
  ASSERT_EQ(printed_.size(), 1u);
  const std::filesystem::path pdf = printed_[0].toStdString();
  EXPECT_EQ(hosttest::pdf_page_count(pdf), 1);
  const QString text = hosttest::pdf_text(pdf).simplified();
  for (const QString &line : lines) EXPECT_TRUE(text.contains(line)) << line.toStdString() << " not in: " << text.toStdString();
  // zbar gives "TYPE:data"; an EAN's data has its check digit added.
  const QString symbols = QString::fromStdString(hosttest::decoded_symbols(page(0)));
  EXPECT_TRUE(QRegularExpression("^[^:\n]+:" + QRegularExpression::escape(barcodes[0]), QRegularExpression::MultilineOption)
                  .match(symbols)
                  .hasMatch())
      << "barcode " << barcodes[0].toStdString() << " not read; zbar read: " << symbols.toStdString();
}

// The argument text is cut at 99 characters, symbology included: a QR
// payload of 96 characters still fits with ",QR"; a longer one loses its
// symbology and draws nothing, with a warning in the log.
TEST_F(RenderedPages, ArgumentsPast99CharactersAreCutWithAWarning) {
  const QString fits = QString(96, 'F');
  renderer_->render_text("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=" + fits + ",QR}{@PRINT}");
  renderer_->render_text("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=" + QString(97, 'L') + ",QR}{@PRINT}");
  ASSERT_TRUE(printed(2));
  EXPECT_EQ(hosttest::decoded_symbols(page(0)), "QR-Code:" + fits.toStdString());
  EXPECT_EQ(hosttest::decoded_symbols(page(1)), "");
  EXPECT_TRUE(logged("Render command cut to 99 characters: @BC2D=LLL"));
}

TEST_F(RenderedPages, JobsInOrderAndAFailedPageDoesNotStopTheNext) {
  renderer_->render_text(QString("{@START_PORTRAIT}A{@PRINT}"));
  renderer_->render_text(QString("{@START_PORTRAIT=0,0}B{@MOVE=1,1}{@PRINT}"));  // not a page: nothing of it
  renderer_->render_text(QString("{@START_PORTRAIT=600,600}dropped{@START_PORTRAIT=700,700}C{@PRINT}"));
  ASSERT_TRUE(printed(2));
  EXPECT_TRUE(idle());
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(pdf_files().size(), 2u);  // the dropped page left no file
  EXPECT_NEAR(hosttest::pdf_page_size_mm(printed_[0].toStdString()).width(), 51.2, 0.3);
  EXPECT_NEAR(hosttest::pdf_page_size_mm(printed_[1].toStdString()).width(), 70, 0.3);
  EXPECT_TRUE(logged("is not a page"));
  EXPECT_TRUE(logged("Render page dropped"));
}

TEST_F(RenderedPages, AFloodIsCutOffAndLoggedAndTheRestPrints) {
  // The first job waits for its image on this thread, which is not serving
  // events yet: the queue fills behind it.
  objects_["LOGO"] = hosttest::bitmap_file({4, 4}, Qt::black);
  renderer_->render_text(QString("{@START_PORTRAIT}{@IMAGE=LOGO}{@PRINT}"));
  renderer_->render_text(QString(Trenderer::kMaxQueuedUnits - 100000, 'x'));
  renderer_->render_text(QString(200000, 'y'));  // past the bound on characters: dropped
  EXPECT_EQ(renderer_->queued(), 2);
  for (int i = 2; i < Trenderer::kMaxQueuedJobs; ++i) renderer_->render_text(QString("plain"));
  renderer_->render_text(QString("{@START_PORTRAIT}{@PRINT}"));  // past the bound on jobs: dropped
  EXPECT_EQ(renderer_->queued(), Trenderer::kMaxQueuedJobs);
  ASSERT_TRUE(idle());
  EXPECT_EQ(printed_.size(), 1u);
  EXPECT_TRUE(logged("Render queue full"));
  renderer_->render_text(QString("{@START_PORTRAIT}after{@PRINT}"));
  EXPECT_TRUE(printed(2));
}

TEST_F(RenderedPages, AnUnknownPrinterKeepsThePrinterThereWas) {
  renderer_->setprinter("No Such Printer");
  EXPECT_EQ(renderer_->getprinter(), "No Such Printer");
  renderer_->render_text(QString("{@START_PORTRAIT}x{@PRINT}"));
  ASSERT_TRUE(printed(1));
  EXPECT_TRUE(printed_[0].endsWith(".pdf"));
  EXPECT_TRUE(logged("\"No Such Printer\" is not installed"));
}

// Random render text, with commands and arguments from the language and
// random code units between them; then a page must still print whole.
TEST_F(RenderedPages, RandomRenderTextNeverStopsTheRenderer) {
  objects_["IMG"] = hosttest::bitmap_file({3, 2}, Qt::red);
  QByteArray broken = hosttest::bitmap_file({3, 2}, Qt::red);
  broken.truncate(40);
  objects_["BROKEN"] = broken;
  // Bitmaps whose header fields (size, depth, encoding) are random: a few
  // bytes may claim millions of pixels.
  std::mt19937 mutate(9);
  for (int i = 0; i < 8; ++i) {
    QByteArray bytes = hosttest::bitmap_file({16, 16}, Qt::blue);
    for (int n = 0; n < 4; ++n) bytes[18 + static_cast<qsizetype>(mutate() % 20)] = static_cast<char>(mutate());
    objects_["M" + QByteArray::number(i)] = bytes;
  }
  const QStringList names = {"START_PORTRAIT", "START_LANDSCAPE", "MOVE", "FONT", "SIZE", "BK", "C", "UL", "B",
                             "SO", "I", "IMAGE", "BC", "BC2D", "TW", "PRINT", "NOPE", ""};
  const QStringList args = {"",   "1",     "-1", "0",     "99999999", "-2147483648", "$FF", "RED", "NONE", "CENTRE",
                            "EAN", "QR",    "CODE39-CD", "CODE128", "123456789012", "IMG", "BROKEN", "TAVOLY_TEST_LOGO",
                            "x,y", "{",   "}", "@", "=", QString(120, '7'), "M0", "M1", "M2", "M3", "M4", "M5",
                            "M6", "M7"};
  std::mt19937 random(20261215);
  const auto pick = [&](const QStringList &from) { return from[static_cast<qsizetype>(random() % from.size())]; };
  for (int job = 0; job < 200; ++job) {
    QString text;
    if (random() % 2) text += "{@START_PORTRAIT=" + pick(args) + "," + pick(args) + "}";
    const int pieces = static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i) {
      switch (random() % 3) {
        case 0: {
          QString command = "{@" + pick(names);
          const int count = static_cast<int>(random() % 4);
          for (int a = 0; a < count; ++a) command += (a == 0 ? "=" : ",") + pick(args);
          text += command + "}";
          break;
        }
        case 1:
          for (int u = static_cast<int>(random() % 8); u > 0; --u) text += QChar(static_cast<char16_t>(random() % 0x110));
          break;
        default:
          text += QChar(static_cast<char16_t>(random()));
      }
    }
    renderer_->render_text(text);
  }
  renderer_->render_text(QString("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=still here,QR}{@PRINT}"));
  ASSERT_TRUE(idle());
  ASSERT_FALSE(printed_.empty());
  EXPECT_EQ(hosttest::decoded_symbols(page(printed_.size() - 1)), "QR-Code:still here");
}

// Through a print-system queue: the page reaches the queue as a PDF job.
TEST_F(RenderedPages, PagesPrintOnAPrintSystemQueue) {
  hosttest::cups_server cups(box_, "Promo");
  ASSERT_TRUE(cups.start()) << "cupsd did not come up";
  renderer_->setprinter("Promo");
  renderer_->render_text(QString("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=printed on Promo,QR}{@PRINT}"));
  ASSERT_TRUE(printed(1));
  EXPECT_EQ(printed_[0], "Promo");
  ASSERT_TRUE(hosttest::eventually([&] { return cups.printed().size() == 1; }));
  const std::string job = cups.printed()[0];
  ASSERT_EQ(job.rfind("%PDF", 0), 0u) << job.substr(0, 40);
  const std::filesystem::path copy = box_.root() / "job.pdf";
  QFile file(QString::fromStdString(copy.string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(job.data(), static_cast<qint64>(job.size()));
  file.close();
  EXPECT_EQ(hosttest::decoded_symbols(hosttest::pdf_page_image(copy, kDpi)), "QR-Code:printed on Promo");
  EXPECT_TRUE(pdf_files().isEmpty());

  // A page past its output bound never reaches the queue, and leaves no
  // file in the temporary folder, the test's own: pages for the queue were
  // written there, and none is left.
  const QDir spool(QString::fromStdString(temp_.path().string()));
  ASSERT_EQ(QDir::temp(), spool);
  EXPECT_EQ(spool.entryList({"tavolynb-page-*"}, QDir::Files), QStringList());
  QString codes;
  for (int i = 0; i < 600; ++i) codes += "{@BC=123456789012,EAN}";
  renderer_->render_text("{@START_PORTRAIT=800,800}" + codes + "{@PRINT}");
  renderer_->render_text(QString("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=after it,QR}{@PRINT}"));
  ASSERT_TRUE(printed(2));
  EXPECT_TRUE(logged("Render page dropped: it"));
  ASSERT_TRUE(hosttest::eventually([&] { return cups.printed().size() == 2; }));
  EXPECT_LT(cups.printed()[1].size(), 100000u);
  EXPECT_EQ(spool.entryList({"tavolynb-page-*"}, QDir::Files), QStringList());
}

// A print server that takes connections and never answers holds no stop:
// the renderer ends within seconds, the page it was on dropped with a line.
TEST_F(RenderedPages, AStopEndsWhateverThePrintServerDoes) {
  hosttest::cups_server cups(box_, "Promo");
  ASSERT_TRUE(cups.start()) << "cupsd did not come up";
  renderer_->setprinter("Promo");
  const QString page("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=held,QR}{@PRINT}");
  renderer_->render_text(page);
  ASSERT_TRUE(printed(1));
  cups.pause();
  renderer_->render_text(page);
  // The worker is on the second page, waiting on the server's socket.
  ASSERT_TRUE(pumped_until([] { return hosttest::waiting_on_a_socket("renderer"); }));

  qint64 stop_ms = 0;
  {
    const hosttest::print_server_rescue rescue(cups);
    QElapsedTimer stop;
    stop.start();
    renderer_.reset();
    stop_ms = stop.elapsed();
  }
  EXPECT_LT(stop_ms, 10000) << "the stop waited on the print server";
  // The page it was waiting on is named, at once: no event loop need run after a stop.
  EXPECT_TRUE(logged(
      "Render page dropped: the renderer stopped before \"Promo\" could be opened (the print server did not answer)"));
}

// The folder of PDF pages keeps the newest within a bound on their number
// and one on their bytes.
TEST_F(RenderedPages, OldPdfPagesMakeWayByNumberAndBytes) {
  ASSERT_TRUE(QDir().mkpath(folder_));
  // Sparse files: their size counts, and they take no room on the disk.
  const qint64 big = render_page::kKeptPdfBytes / 4 + 1;
  const QStringList old = {"Voucher-20200101-000000-000.pdf", "Voucher-20200101-000000-001.pdf",
                           "Voucher-20200101-000000-002.pdf", "Voucher-20200101-000000-003.pdf"};
  for (const QString &name : old) {
    QFile file(QDir(folder_).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(big));
  }
  renderer_->render_text(QString("{@START_PORTRAIT}new{@PRINT}"));
  ASSERT_TRUE(printed(1));
  // The new page and the three newest old ones hold just under the bound.
  EXPECT_EQ(pdf_files(), (QStringList{old[1], old[2], old[3], QFileInfo(printed_[0]).fileName()}));
}

// The page just written is never the one pruned, whatever the clock did:
// pages go oldest first by their files' own times. Before, the newest were
// kept by name (local time), and with a thousand names after today's the
// page just written went at once.
TEST_F(RenderedPages, ThePageJustWrittenStaysWhateverTheClockDid) {
  const struct {
    const char *what;
    int minutes_apart;  // the old pages' times from now, the first one's farthest back
  } cases[] = {{"an hour repeated: names after today's, times before", -1},
               {"the clock set back: names and times after today's", +1}};
  const QDateTime now = QDateTime::currentDateTime();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    QDir(folder_).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder_));
    QStringList old;
    for (int i = 0; i < render_page::kKeptPdfPages; ++i) {
      old << QString("Voucher-29990101-000000-%1.pdf").arg(i, 3, 10, QChar('0'));
      QFile file(QDir(folder_).filePath(old.back()));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      const qint64 minutes = c.minutes_apart < 0 ? i - render_page::kKeptPdfPages : i + 1;
      ASSERT_TRUE(file.setFileTime(now.addSecs(60 * minutes), QFileDevice::FileModificationTime));
    }
    const size_t before = printed_.size();
    renderer_->render_text(QString("{@START_PORTRAIT}new{@PRINT}"));
    ASSERT_TRUE(printed(before + 1));
    const QStringList kept = pdf_files();
    EXPECT_EQ(kept.size(), render_page::kKeptPdfPages);
    EXPECT_TRUE(kept.contains(QFileInfo(printed_.back()).fileName()));
    EXPECT_FALSE(kept.contains(old[0]));  // the oldest by its time
  }
}

}  // namespace
