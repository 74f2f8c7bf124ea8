// What one rendered page may cost the host: its text within the bounds on
// Qt's layout, its CPU time within the page's ceiling on every thread (the
// worker, this one copying the engine's objects and taking the log lines,
// Qt's own), its pixels and bytes within the output bound, and its log
// lines bounded. Pages go through the renderer as the host runs it (its
// worker thread, the engine's objects asked for on this thread); each past
// a bound is dropped with a line naming it, soon, and the next page prints
// whole. Every page's CPU time and output are printed.
// RENDER_LAYOUT_FUZZ_JOBS sets how many random jobs each seed runs (the
// routine run takes a few seconds; set it to 500 to search).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/common/cpu_time.h"
#include "engine_fixture.h"
#include "engine_objects.h"
#include "event_loop.h"
#include "host/render/page_budget.h"
#include "host/render/render_page.h"
#include "host/render/renderer.h"
#include "own_temp_folder.h"
#include "page_reader.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

// The ceiling and the worker's own overshoot past it (a layout step, a
// picture's compression), with room for a busy machine; the faults took
// from seconds to an hour.
constexpr double kCeilingSeconds = std::chrono::duration<double>(page_budget::kCpuCeiling).count();
constexpr double kPageCpuBoundSeconds = kCeilingSeconds * 1.5 + 0.5 * CPU_SLOWDOWN;
// What a page may cost on all threads together once every step is checked:
// the ceiling and one step past it, with room for a busy machine (this
// one's clocks count a tenth of a second here and there that a thread did
// not run). The faults ran past it by half a second to a second.
constexpr double kCheckedPageBoundSeconds = kCeilingSeconds * 1.05 + 0.1 * CPU_SLOWDOWN;
// The sanitizer build's ceiling is five times the release build's, for the
// engine's and the renderer's own code; most of a page's work is the
// drawing library's, which runs no slower there. A page meant to meet the
// ceiling starts with that much more work there.
constexpr int kCeilingScale = static_cast<int>(page_budget::kCpuCeiling / std::chrono::milliseconds(2000));
// How much work meets the ceiling depends on the machine: work meant to
// meet it is doubled until it does, up to this many times what it started
// with (a fixed amount tuned on one machine printed on a quicker one).
constexpr int kMostWorkGrowth = 16;
// Work the renderer may hand this thread at a time, and this thread or
// Qt's thread pool in all: a few milliseconds here, with the same room;
// the faults took from half a second to minutes.
constexpr double kGuiStretchBoundSeconds = 0.25 * CPU_SLOWDOWN;
constexpr double kElsewhereBoundSeconds = 0.25 * CPU_SLOWDOWN;
constexpr int kDpi = 150;

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// This thread's longest stretch of CPU time between two turns of a timer:
// for so long the host's GUI thread would not have served the POS's ports.
class stretch_watch {
 public:
  stretch_watch() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const double now = thread_cpu_seconds();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    timer_.start(1);
  }
  double longest() const { return longest_; }

 private:
  QTimer timer_;
  double last_ = thread_cpu_seconds();
  double longest_ = 0;
};

class PageBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.set_sys_log(&lines_);
    lines_.on_change = [this] {
      ++logged_;
      const QString &line = lines_.rows().back().msg;
      if (!line.startsWith("Render Command")) seen_.push_back(line);
    };
    renderer_ = std::make_unique<Trenderer>(log_, folder_, [this](const QByteArray &id, qint64 offset, char *into, qint64 length) {
      const double before = thread_cpu_seconds();
      const qint64 size = hosttest::read_object(objects_, id, offset, into, length);
      const double spent = thread_cpu_seconds() - before;
      reads_ += spent;
      longest_read_ = std::max(longest_read_, spent);
      return size;
    });
    QObject::connect(renderer_.get(), &Trenderer::page_printed, [this](const QString &output) { printed_.push_back(output); });
  }

  // What a job cost, in seconds of CPU time, and its output.
  struct outcome {
    double cpu = 0;           // the worker's
    double reads = 0;         // this thread's, copying the engine's objects
    double longest_read = 0;  // the longest of those copies
    double gui_stretch = 0;   // this thread's longest stretch without serving a timer
    double elsewhere = 0;     // every other thread's
    qint64 bytes = -1;        // the printed file's, or what the dropped page had written
    double all() const { return cpu + reads + elsewhere; }
  };

  // Runs jobs through the renderer and waits until they are done and their
  // log lines are in.
  outcome run(const QString &job) { return run(QStringList{job}); }
  outcome run(const QStringList &jobs) {
    const size_t printed_before = printed_.size();
    reads_ = longest_read_ = 0;
    const double before = renderer_->worker_cpu_seconds(), process_before = process_cpu_seconds(),
                 this_before = thread_cpu_seconds();
    const stretch_watch watch;
    for (const QString &job : jobs) renderer_->render_text(job);
    EXPECT_TRUE(hosttest::pumped_until([&] { return renderer_->queued() == 0 && renderer_->lines_waiting() == 0; }, 600s));
    QCoreApplication::processEvents();
    outcome result{renderer_->worker_cpu_seconds() - before, reads_, longest_read_, watch.longest()};
    result.elsewhere = process_cpu_seconds() - process_before - result.cpu - (thread_cpu_seconds() - this_before);
    if (printed_.size() > printed_before) result.bytes = QFileInfo(printed_.back()).size();
    static const QRegularExpression written("(\\d+) bytes written");
    if (const QStringList d = dropped(); !d.isEmpty())
      if (const auto match = written.match(d.back()); match.hasMatch()) result.bytes = match.captured(1).toLongLong();
    return result;
  }
  QStringList dropped() const { return seen_.filter("Render page dropped: "); }

  // Work meant to meet the ceiling: the job "job" makes of "start" times its
  // piece, the times doubled until "met" says the job was dropped, up to
  // kMostWorkGrowth times the start; with no start (0) it runs once.
  // "checked" sees every run; the last is given back, with how many pages
  // had printed before it.
  struct grown_run {
    outcome page;
    size_t printed_before = 0;
  };
  grown_run run_until_met(int start, const std::function<QString(int times)> &job, const std::function<bool()> &met,
                          const std::function<void(int times, const outcome &page)> &checked) {
    for (int times = start;; times *= 2) {
      seen_.clear();
      grown_run last;
      last.printed_before = printed_.size();
      last.page = run(job(times));
      checked(times, last.page);
      if (start == 0 || met() || times >= start * kMostWorkGrowth) return last;
    }
  }
  // A page after the others: it must print whole.
  void expect_next_page_prints() {
    const size_t before = printed_.size();
    run("{@START_PORTRAIT=800,800}{@MOVE=100,100}{@BC2D=still here,QR}{@PRINT}");
    ASSERT_EQ(printed_.size(), before + 1) << seen_.join('\n').toStdString();
    EXPECT_EQ(hosttest::decoded_symbols(hosttest::pdf_page_image(printed_.back().toStdString(), kDpi)),
              "QR-Code:still here");
  }

  hosttest::sandbox box_;
  hosttest::own_temp_folder temp_{box_.root() / "tmp"};
  QApplication &app_ = hosttest::ensure_gui_application();
  QString folder_ = QString::fromStdString((box_.data_dir() / "vouchers").string());
  sys_log lines_{box_.data_dir().string() + "/"};
  host_log log_;
  QStringList seen_;  // every line but those of the commands
  size_t logged_ = 0;
  std::map<QByteArray, QByteArray> objects_;
  double reads_ = 0, longest_read_ = 0;
  std::vector<QString> printed_;
  std::unique_ptr<Trenderer> renderer_;
};

QString repeated(const QString &piece, qsizetype times) {
  QString text;
  text.reserve(piece.size() * times);
  for (qsizetype i = 0; i < times; ++i) text += piece;
  return text;
}

// Characters from the whole plane but the surrogates, one in eight a space.
QString plane_text(std::mt19937 &random, int length) {
  QString text;
  for (int i = 0; i < length; ++i) {
    char16_t unit = static_cast<char16_t>(0x20 + random() % 0xFFD0);
    if (random() % 8 == 0 || (unit >= 0xD800 && unit < 0xE000)) unit = u' ';
    text += QChar(unit);
  }
  return text;
}

// Placements of random text, each in one of ten sizes.
QString placements(int count, std::mt19937 &random) {
  QString text;
  for (int i = 0; i < count; ++i)
    text += "{@SIZE=" + QString::number(1 + i % 10) + "}{@MOVE=0,0}" + plane_text(random, 97);
  return text;
}

// A bitmap whose header says width x height, with a few bytes of
// run-length data: it decodes to that many pixels.
QByteArray run_length_bitmap(int width, int height) {
  QByteArray runs;
  for (int i = 0; i < 1500; ++i) runs += QByteArray("\xff") + static_cast<char>(i % 200);
  return hosttest::run_length_bitmap(width, height, runs);
}

// A picture no compression makes smaller.
QByteArray noise_bitmap(QSize size) {
  QImage noise(size, QImage::Format_RGB888);
  std::mt19937 random(3);
  for (int y = 0; y < size.height(); ++y) {
    uchar *line = noise.scanLine(y);
    for (int i = 0; i < size.width() * 3; ++i) line[i] = static_cast<uchar>(random());
  }
  return hosttest::bitmap_file(noise);
}

// The largest pages a shop prints: an A4 sheet of fifty coupons, each with
// its text and an EAN-13, under the logo. Four coupons a row: an EAN-13
// with its blank bar widths is 50.7 mm wide.
constexpr int kSheetCoupons = 50;
QString sheet_coupon_code(int coupon) { return QString("2000000000%1").arg(coupon + 10); }
QString sheet_of_coupons() {
  QString sheet = "{@START_PORTRAIT=2100,2970}{@IMAGE=TAVOLY_TEST_LOGO}";
  for (int i = 0; i < kSheetCoupons; ++i) {
    const int x = 10 + (i % 4) * 525, y = 140 + (i / 4) * 217;
    sheet += QString("{@MOVE=%1,%2}{@TW=500}{@SIZE=8}{@B=1}Coupon %3{@B=0}{\nSave 2.00 EUR on coffee beans"
                     "{@MOVE=%1,%4}{@BC=%5,EAN,90}")
                 .arg(x)
                 .arg(y)
                 .arg(i + 1)
                 .arg(y + 80)
                 .arg(sheet_coupon_code(i));
  }
  return sheet;
}

// What each bound lets through prints; one past it drops the page. The
// rows past a bound took from seconds (a long word) to an hour (large
// type), or wrote hundreds of megabytes.
TEST_F(PageBounds, APagePastABoundIsDroppedWithItsReason) {
  objects_["RLE4000"] = run_length_bitmap(4000, 4000);
  objects_["RLE6000"] = run_length_bitmap(6000, 6000);
  objects_["NOISE"] = noise_bitmap({1000, 1000});
  // A4 at the page resolution, every pixel of it a photograph's.
  objects_["A4PHOTO"] = noise_bitmap({1678, 2373});
  objects_["PLAIN"] = hosttest::bitmap_file({10, 10}, Qt::white);
  struct row {
    const char *what;
    QString text;
    const char *reason;        // empty: the page prints; either of two split by '|'
    qint64 max_bytes = 0;      // for a page that prints: its file's size at most
    const char *logged = "";   // a line the page logs on the way
    // Work meant to meet the ceiling: the page for so many times its piece,
    // in place of the text, grown until it is dropped.
    std::function<QString(int times)> grown = {};
    int times = 0;
  };
  std::mt19937 random(20261217);
  const auto unbroken = [](qsizetype n) { return QString(n, 'x'); };
  const auto formats = [](int changes) { return repeated("a {@B=1}b {@B=0}", changes / 2); };
  const QString ten_sizes_once = placements(10, random);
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
      // Where text grown on a quick machine or in the sanitizer build meets
      // the ceiling, it has drawn close to the pixels a page may: whichever
      // comes first drops it.
      {"text of every script in ten sizes", {}, "it took more than|it drew more than", 0, "",
       [&](int times) { return placements(times, random); }, 300},
      {"twenty codes two metres tall", repeated("{@BC=123456789012,EAN,20000}", 20), "", 2'000'000},
      {"two hundred tall Code 39 codes", repeated("{@BC=ABC-123,CODE39,20000}", 200), "", page_budget::kMaxBytes},
      {"a small picture stretched over the page, a hundred times", repeated("{@IMAGE=PLAIN,800,800}", 100),
       "it drew more than"},
      {"a picture no compression shrinks, again and again", repeated("{@IMAGE=NOISE}", 30), "its output grew past"},
      {"a 4 KB bitmap of 4000 x 4000 pixels, drawn where the page shows it", repeated("{@IMAGE=RLE4000}", 40), ""},
      {"the same bitmap shrunk, two hundred times or more", {}, "it took more than", 0, "",
       [](int times) { return repeated("{@IMAGE=RLE4000,100,100}", times); }, 200 * kCeilingScale},
      {"an A4 page covered by a photograph", "{@START_PORTRAIT=2100,2970}{@IMAGE=A4PHOTO}", "",
       page_budget::kMaxBytes},
      {"an A4 sheet of fifty coupons", sheet_of_coupons(), "", 2'000'000},
      {"a bitmap of 6000 x 6000 pixels", "{@IMAGE=RLE6000}" + ten_sizes_once, "", 0,
       "is 6000 x 6000 pixels, more than the 16000000 a picture may have"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const auto page_of = [&](int times) {
      const QString text = r.grown ? r.grown(times) : r.text;
      return (text.startsWith("{@START") ? "" : "{@START_PORTRAIT=800,800}") + text + "{@PRINT}";
    };
    const grown_run last = run_until_met(
        r.grown ? r.times : 0, page_of, [&] { return !dropped().isEmpty(); },
        [&](int times, const outcome &page) {
          std::printf("%-55s %6.2f s of CPU, %10lld bytes: %s\n",
                      (r.what + (r.grown ? " (x" + std::to_string(times) + ")" : std::string())).c_str(), page.cpu,
                      static_cast<long long>(page.bytes), *r.reason ? r.reason : "printed");
          EXPECT_LT(page.cpu, kPageCpuBoundSeconds);
        });
    const outcome &page = last.page;
    const size_t before = last.printed_before;
    if (*r.logged) {
      EXPECT_FALSE(seen_.filter(r.logged).isEmpty()) << seen_.join('\n').toStdString();
    }
    if (*r.reason == '\0') {
      EXPECT_EQ(printed_.size(), before + 1) << seen_.join('\n').toStdString();
      EXPECT_TRUE(dropped().isEmpty()) << dropped().join('\n').toStdString();
      if (r.max_bytes > 0) {
        EXPECT_LE(page.bytes, r.max_bytes);
      }
    } else {
      EXPECT_EQ(printed_.size(), before);
      EXPECT_EQ(dropped().size(), 1) << seen_.join('\n').toStdString();
      const QString said = dropped().join('\n');
      const QStringList reasons = QString(r.reason).split('|');
      EXPECT_TRUE(
          std::any_of(reasons.begin(), reasons.end(), [&](const QString &reason) { return said.contains(reason); }))
          << said.toStdString();
      EXPECT_LE(page.bytes, page_budget::kMaxBytes + 2 * 1024 * 1024);
    }
  }
  expect_next_page_prints();
  // A dropped page leaves nothing half written.
  EXPECT_TRUE(QDir(folder_).entryList({"*.part"}, QDir::Files).isEmpty());
}

// Every code on the sheet of fifty coupons scans, read at the printer's
// resolution: none stands in another's blank bar widths.
TEST_F(PageBounds, EveryCodeOnTheSheetOfFiftyCouponsScans) {
  run(sheet_of_coupons() + "{@PRINT}");
  ASSERT_EQ(printed_.size(), 1u) << seen_.join('\n').toStdString();
  const QImage page = hosttest::pdf_page_image(printed_[0].toStdString(), render_page::kPageResolution);
  ASSERT_FALSE(page.isNull());
  QStringList read;  // the data of each code, without its check digit
  for (const QString &symbol : QString::fromStdString(hosttest::decoded_symbols(page)).split('\n', Qt::SkipEmptyParts))
    read << (symbol.startsWith("EAN-13:") ? symbol.mid(7, 12) : symbol);
  QStringList expected;
  for (int i = 0; i < kSheetCoupons; ++i) expected << sheet_coupon_code(i);
  read.sort();
  expected.sort();
  EXPECT_EQ(read.join(' ').toStdString(), expected.join(' ').toStdString());
}

// A bitmap file with a 12-byte header saying width x height at 24 bits a
// pixel, cut short at "bytes".
QByteArray short_core_bitmap(int width, int height, int bytes) {
  QByteArray file(bytes, '\x5a');
  const auto put = [&file](int at, quint32 value, int size) {
    for (int i = 0; i < size; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, static_cast<quint32>(bytes), 4);
  put(6, 0, 4);
  put(10, 26, 4);
  put(14, 12, 4);
  put(18, static_cast<quint32>(width), 2);
  put(20, static_cast<quint32>(height), 2);
  put(22, 1, 2);
  put(24, 24, 2);
  return file;
}

// A GIF of 35 bytes saying 4000 x 4000.
QByteArray tiny_gif() {
  return QByteArray("GIF89a\xa0\x0f\xa0\x0f\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\xa0\x0f\xa0\x0f\0\x02\x02\x4c\x01\0;", 35);
}

// What a page causes on any thread counts against it, and none runs past
// the ceiling by more than a step: pictures are copied out of the engine a
// piece at a time, once a page and only when their header says they may be
// drawn; they are decoded only as Windows bitmaps, and lightened and drawn
// a band at a time on the worker. Before, the GUI thread copied the whole
// object for every IMAGE (seconds for these pages), a picture was lightened
// and drawn in one go (half a second to a second past the ceiling, and half
// a second more on Qt's threads), and a GIF was decoded.
TEST_F(PageBounds, WorkAPageCausesElsewhereCountsAgainstIt) {
  QByteArray refused = run_length_bitmap(5000, 5000);
  refused.append(20 * 1024 * 1024 - refused.size(), '\0');
  objects_["BIG-HEADER"] = refused;
  objects_["NO-BITMAP"] = "PK\3\4" + QByteArray(48 * 1024 * 1024, 'z');
  objects_["PHOTO"] = noise_bitmap({4000, 2000});
  // The same bytes under names of their own: each is read and decoded.
  const auto photos = [this](int times) {
    QString page;
    for (int i = 0; i < times; ++i) {
      objects_["PHOTO-" + QByteArray::number(i)] = objects_["PHOTO"];
      page += "{@IMAGE=PHOTO-" + QString::number(i) + "}";
    }
    return page;
  };
  objects_["SHORT"] = short_core_bitmap(4000, 4000, 126);
  objects_["RLE"] = run_length_bitmap(4000, 4000);
  objects_["GIF"] = tiny_gif();
  struct row {
    const char *what;
    QString page;
    const char *reason;  // empty: the page prints
    const char *logged;  // a line the page logs
    // Work meant to meet the ceiling: the page for so many times its piece,
    // in place of the page, grown until it is dropped.
    std::function<QString(int times)> grown = {};
    int times = 0;
  };
  const QString large_page = "{@START_PORTRAIT=5000,5000}";
  const row rows[] = {
      {"a hundred pictures of a 20 MB object whose header says 5000 x 5000",
       "{@START_PORTRAIT=800,800}" + repeated("{@IMAGE=BIG-HEADER}", 100), "", "is 5000 x 5000 pixels"},
      {"fifty pictures of a 48 MB object that is no bitmap",
       "{@START_PORTRAIT=800,800}" + repeated("{@IMAGE=NO-BITMAP}", 50), "", "is not a bitmap"},
      {"fifty pictures of a 24 MB bitmap", "{@START_PORTRAIT=100,100}" + repeated("{@IMAGE=PHOTO}", 50), "", ""},
      {"sixty 24 MB bitmaps or more", {}, "it took more than", "",
       [&](int times) { return "{@START_PORTRAIT=100,100}" + photos(times); }, 60 * kCeilingScale},
      {"a 126-byte bitmap saying 4000 x 4000, lightened over a large page", large_page + "{@IMAGE=SHORT,5000,5000,50}",
       "", "is not a bitmap"},
      {"a 35-byte GIF saying 4000 x 4000", large_page + "{@IMAGE=GIF,5000,5000,50}", "", "is not a bitmap"},
      {"a 4 KB bitmap of 4000 x 4000 pixels, lightened over a large page", large_page + "{@IMAGE=RLE,5000,5000,50}",
       "", ""},
      {"the same shrunk and lightened, two hundred times or more", {}, "it took more than", "",
       [&](int times) { return large_page + repeated("{@IMAGE=RLE,100,100,50}", times); }, 200 * kCeilingScale},
      {"a 24 MB bitmap shrunk and lightened, five hundred times or more", {}, "it took more than", "",
       [&](int times) { return large_page + repeated("{@IMAGE=PHOTO,100,100,50}", times); }, 500 * kCeilingScale},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const grown_run last = run_until_met(
        r.grown ? r.times : 0, [&](int times) { return (r.grown ? r.grown(times) : r.page) + "{@PRINT}"; },
        [&] { return !dropped().isEmpty(); },
        [&](int times, const outcome &page) {
          std::printf("%-66s worker %.3f s, GUI %.3f s (longest %.4f s, stretch %.4f s), elsewhere %.3f s: %s\n",
                      (r.what + (r.grown ? " (x" + std::to_string(times) + ")" : std::string())).c_str(), page.cpu,
                      page.reads, page.longest_read, page.gui_stretch, page.elsewhere,
                      *r.reason ? r.reason : "printed");
          EXPECT_LT(page.all(), kCheckedPageBoundSeconds);
          EXPECT_LT(page.reads, kElsewhereBoundSeconds);
          EXPECT_LT(page.elsewhere, kElsewhereBoundSeconds);
          EXPECT_LT(page.gui_stretch, kGuiStretchBoundSeconds);
        });
    if (*r.logged) {
      EXPECT_FALSE(seen_.filter(r.logged).isEmpty()) << seen_.join('\n').toStdString();
    }
    if (*r.reason == '\0') {
      EXPECT_EQ(printed_.size(), last.printed_before + 1) << seen_.join('\n').toStdString();
    } else {
      EXPECT_EQ(printed_.size(), last.printed_before);
      EXPECT_TRUE(dropped().join('\n').contains(r.reason)) << seen_.join('\n').toStdString();
    }
  }
  expect_next_page_prints();
}

// A flood of commands: the log takes at most forty lines of a job's
// commands and a line that sums up the rest, on the GUI thread a few at a time; commands while
// no page is open share a budget like a page's. Before, every command was
// a line, and the GUI thread took them for seconds on end.
TEST_F(PageBounds, AFloodOfCommandsHoldsNeitherThreadForLong) {
  const size_t logged_before = logged_;
  const outcome jobs = run(QStringList(300, repeated("{@X}", 1024)));
  std::printf("300 jobs of 1024 commands: worker %.3f s, GUI stretch %.4f s\n", jobs.cpu, jobs.gui_stretch);
  EXPECT_LT(jobs.gui_stretch, kGuiStretchBoundSeconds);
  EXPECT_EQ(logged_ - logged_before, 300u * (render_log::kTraceLinesPerJob + 1));
  EXPECT_EQ(seen_.filter("Render job: 984 more lines left out (at most 50 a job)").size(), 300);

  // Failed starts until they meet the ceiling: how many that takes depends
  // on the machine.
  const auto said = [this] { return seen_.filter("Render job dropped: while no page was open, it took more than"); };
  run_until_met(
      200000, [](int times) { return repeated("{@START_PORTRAIT=0,0}", times); }, [&] { return !said().isEmpty(); },
      [](int times, const outcome &starts) {
        std::printf("one job of %d failed starts: worker %.3f s, GUI stretch %.4f s\n", times, starts.cpu,
                    starts.gui_stretch);
        EXPECT_LT(starts.all(), kCheckedPageBoundSeconds);
        EXPECT_LT(starts.gui_stretch, kGuiStretchBoundSeconds);
      });
  EXPECT_EQ(said().size(), 1) << seen_.join('\n').toStdString();
  expect_next_page_prints();
}

// Fallback fonts are found once for each script and size: pages in one
// size each, from the same scripts, and then the first size again with
// other text. Qt's cache drops the fonts nobody holds once it has a few
// hundred, so that, before, the last page found them all again.
TEST_F(PageBounds, FallbackFontsAreFoundOncePerScriptAndSize) {
  const std::pair<char16_t, int> scripts[] = {{0x3B1, 25}, {0x430, 32}, {0x5D0, 27}, {0x627, 26}, {0xE01, 46},
                                              {0x4E00, 3000}, {0xAC00, 3000}, {0x905, 50}, {0x1780, 50}};
  std::mt19937 random(5);
  const auto page = [&](int size) {
    QString text = "{@START_PORTRAIT=800,800}{@SIZE=" + QString::number(size) + "}";
    for (int i = 0; i < 10; ++i) {
      text += "{@MOVE=0,0}";
      for (const auto &[from, span] : scripts)
        for (int c = 0; c < 6; ++c) text += QChar(static_cast<char16_t>(from + random() % span));
    }
    return text + "{@PRINT}";
  };
  const outcome first = run(page(6));
  for (int size = 7; size < 30; ++size) run(page(size));
  const outcome again = run(page(6));
  std::printf("first page %.3f s of CPU, in its size again %.3f s\n", first.cpu, again.cpu);
  ASSERT_EQ(printed_.size(), 25u) << seen_.join('\n').toStdString();
  EXPECT_LT(again.cpu, first.cpu / 3);
}

// Random jobs of long text from many scripts, in random type and columns,
// with random commands between: no page holds the renderer, and a page
// after them prints whole.
TEST_F(PageBounds, RandomLongJobsNeverHoldTheRenderer) {
  const char *env = std::getenv("RENDER_LAYOUT_FUZZ_JOBS");
  const int jobs = env ? std::atoi(env) : 12;
  const QStringList commands = {"SIZE=1", "SIZE=14", "SIZE=200", "SIZE=2000", "TW=10", "TW=300,CENTRE", "TW=-1",
                                "B=1",    "B=0",     "I=1",      "UL=1",      "C=RED", "BK=YELLOW",     "FONT=Nope",
                                "FONT=DejaVu Sans", "MOVE=0,0", "MOVE=10,20000", "START_PORTRAIT=100000,100000",
                                "BC=123456789012,EAN,30000", "BC=X,CODE128,-5", "BC2D=x,QR", "IMAGE=TAVOLY_TEST_LOGO",
                                "IMAGE=TAVOLY_TEST_LOGO,100000,100000", "IMAGE=TAVOLY_TEST_LOGO,1,1,50"};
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
      longest = std::max(longest, run(text + "{@PRINT}").cpu);
    }
    EXPECT_LT(longest, kPageCpuBoundSeconds);
    std::printf("seed %u: the longest of %d jobs took %.2f s of CPU\n", seed, jobs, longest);
  }
  expect_next_page_prints();
}

}  // namespace
