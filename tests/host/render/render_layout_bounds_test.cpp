// Pages whose text would hold the renderer for minutes in Qt's layout: each
// is dropped with a log line, quickly, and the next page prints whole. The
// page is driven on the test's own thread, so that its CPU time is the
// renderer's. RENDER_LAYOUT_FUZZ_JOBS sets how many random jobs each seed
// runs (the routine run takes a few seconds; set it to 500 to search).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/common/cpu_time.h"
#include "engine_fixture.h"
#include "host/render/render_language.h"
#include "host/render/render_page.h"
#include "page_reader.h"
#include "sandbox.h"

namespace {

// A page the bounds let through, or one they drop, takes a second or two
// at most; the faults took minutes, or an hour.
constexpr double kPageCpuBoundSeconds = 10 * CPU_SLOWDOWN;
constexpr int kDpi = 150;

class PageLayoutBounds : public ::testing::Test {
 protected:
  render_services services() {
    render_services kept;
    kept.log = [this](const QString &text, event_kind) {
      if (!text.startsWith("Render Command")) lines_.push_back(text);
    };
    kept.page_printed = [this](const QString &output) { printed_.push_back(output); };
    return kept;
  }

  // Runs one job and returns its CPU time.
  double run(const QString &job) {
    const double before = thread_cpu_seconds();
    process_job(job, page_);
    return thread_cpu_seconds() - before;
  }
  QStringList dropped() const { return lines_.filter("Render page dropped: "); }
  // A page after the others: it must print whole.
  void expect_next_page_prints() {
    const size_t before = printed_.size();
    run("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=still here,QR}{@PRINT}");
    ASSERT_EQ(printed_.size(), before + 1) << lines_.join('\n').toStdString();
    EXPECT_EQ(hosttest::decoded_symbols(hosttest::pdf_page_image(printed_.back().toStdString(), kDpi)),
              "QR-Code:still here");
  }

  hosttest::sandbox box_;
  QApplication &app_ = hosttest::ensure_gui_application();
  QStringList lines_;
  std::vector<QString> printed_;
  render_page page_{QString::fromStdString((box_.data_dir() / "vouchers").string()), services()};
};

QString repeated(const QString &piece, qsizetype times) {
  QString text;
  text.reserve(piece.size() * times);
  for (qsizetype i = 0; i < times; ++i) text += piece;
  return text;
}

// What each bound lets through prints; one past it drops the page. The
// rows past a bound took from seconds (a long word) to an hour (large type).
TEST_F(PageLayoutBounds, TextPastABoundDropsThePageWithItsReason) {
  struct row {
    const char *what;
    QString text;
    const char *reason;  // empty: the page prints
  };
  const auto unbroken = [](qsizetype n) { return QString(n, 'x'); };
  const auto formats = [](int changes) { return repeated("a {@B=1}b {@B=0}", changes / 2); };
  const row rows[] = {
      {"a word as long as may be", unbroken(render_page::kMaxUnbrokenText - 1) + " end", ""},
      {"a longer word", unbroken(20000), "characters with no place to break a line"},
      {"formats changed as often as may be", formats(render_page::kMaxFormatChanges), ""},
      {"formats changed more often", formats(render_page::kMaxFormatChanges + 2), "changes format more than"},
      {"many short words in small type", "{@SIZE=1}" + repeated("word ", render_page::kMaxPageText / 5 - 10), ""},
      {"more text than a page takes", "{@SIZE=1}" + repeated("word ", render_page::kMaxPageText / 5 + 1),
       "characters of text"},
      {"large type", "{@SIZE=2000}" + repeated("x ", 2000), "printer pixels down the page"},
      {"large type in lines", "{@SIZE=200}" + repeated("x{\n", 20000), "printer pixels down the page"},
      {"Chinese in large type", "{@SIZE=200}" + repeated(QString(QChar(0x4E2D)), 16000), "printer pixels down the page"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    lines_.clear();
    const size_t before = printed_.size();
    const double cpu = run("{@START_PORTRAIT=800,800}" + r.text + "{@PRINT}");
    EXPECT_LT(cpu, kPageCpuBoundSeconds);
    if (*r.reason == '\0') {
      EXPECT_EQ(printed_.size(), before + 1) << lines_.join('\n').toStdString();
      EXPECT_TRUE(dropped().isEmpty()) << dropped().join('\n').toStdString();
    } else {
      EXPECT_EQ(printed_.size(), before);
      ASSERT_EQ(dropped().size(), 1) << lines_.join('\n').toStdString();
      EXPECT_TRUE(dropped()[0].contains(r.reason)) << dropped()[0].toStdString();
    }
  }
  expect_next_page_prints();
  // A dropped page leaves nothing half written.
  EXPECT_TRUE(QDir(QString::fromStdString((box_.data_dir() / "vouchers").string()))
                  .entryList({"*.part"}, QDir::Files)
                  .isEmpty());
}

// Random jobs of long text from many scripts, in random type and columns,
// with random commands between: no page holds the renderer, and a page
// after them prints whole.
TEST_F(PageLayoutBounds, RandomLongJobsNeverHoldTheRenderer) {
  const char *env = std::getenv("RENDER_LAYOUT_FUZZ_JOBS");
  const int jobs = env ? std::atoi(env) : 12;
  const QStringList commands = {"SIZE=1", "SIZE=14", "SIZE=200", "SIZE=2000", "TW=10", "TW=300,CENTRE", "TW=-1",
                                "B=1",    "B=0",     "I=1",      "UL=1",      "C=RED", "BK=YELLOW",     "FONT=Nope",
                                "FONT=DejaVu Sans", "MOVE=0,0", "MOVE=10,20000", "START_PORTRAIT=100000,100000"};
  // Where the random code units come from: Latin, combining marks, Arabic,
  // Devanagari, CJK, Hangul, the whole plane, and spaces and line breaks.
  const std::pair<char16_t, int> ranges[] = {{0x20, 0x60},   {0x300, 0x70},   {0x600, 0x100}, {0x900, 0x80},
                                             {0x4E00, 0x5000}, {0xAC00, 0x2BA4}, {0xE000, 0x1F00}, {0x100, 0xD700}};
  for (const unsigned seed : {20261217u, 7u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    double longest = 0;
    for (int job = 0; job < jobs; ++job) {
      QString text = "{@START_PORTRAIT}";
      for (int piece = static_cast<int>(random() % 40); piece > 0; --piece) {
        if (random() % 3 == 0) {
          text += "{@" + commands[static_cast<qsizetype>(random() % commands.size())] + "}";
          continue;
        }
        const auto [from, span] = ranges[random() % std::size(ranges)];
        const int length = static_cast<int>(random() % (random() % 4 == 0 ? 20000 : 300));
        const int gaps = static_cast<int>(random() % 3);  // none, spaces, line breaks
        for (int i = 0; i < length; ++i) {
          if (gaps != 0 && random() % 8 == 0) {
            text += gaps == 1 ? QString(" ") : QString("{\n");
            continue;
          }
          char16_t unit = static_cast<char16_t>(from + random() % static_cast<unsigned>(span));
          if (unit >= 0xD800 && unit < 0xE000) unit = u'?';
          text += QChar(unit);
        }
      }
      longest = std::max(longest, run(text + "{@PRINT}"));
    }
    EXPECT_LT(longest, kPageCpuBoundSeconds);
    std::printf("seed %u: the longest of %d jobs took %.2f s of CPU\n", seed, jobs, longest);
  }
  expect_next_page_prints();
}

}  // namespace
