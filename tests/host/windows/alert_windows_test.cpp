// The alert windows as real windows under Xvfb, clicked and dragged through
// the X server's pointer: their shape on the screen, the animation, the
// answers, the stored positions and the focus they never take; fuzzed
// pictures and ranges; and the main window's alert list with the fake engine
// on loopback, where the answers go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QWindow>
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <cstring>
#include <string>

#include "tests/common/cpu_time.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "host/windows/alertfrm.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "page_reader.h"
#include "loopback_block.h"
#include "remote_terminal.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;

constexpr QSize kPictureSize{120, 90};
constexpr QRect kShape{30, 30, 60, 40};
constexpr QPoint kShapeCentre{60, 50};
constexpr QPoint kBackground{100, 10};  // white, right of the close button
constexpr QPoint kCloseButtonCentre{11, 11};

// A white picture with a coloured rectangle, and a few pixels near white:
// (40,10) within 7 on each channel, (41,10) and (42,10) 8 off on one.
QImage picture(QColor colour, QColor background = Qt::white) {
  QImage image(kPictureSize, QImage::Format_RGB32);
  image.fill(background);
  QPainter(&image).fillRect(kShape, colour);
  image.setPixel(40, 10, qRgb(248, 248, 248));
  image.setPixel(41, 10, qRgb(247, 255, 255));
  image.setPixel(42, 10, qRgb(255, 255, 247));
  return image;
}

QRgb screen_pixel(QPoint global) {
  return QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixel(0, 0) |
         0xff000000u;
}

// Runs of a run-length bitmap's row: "count" pixels of "value" (8 bits: a
// colour; 4 bits: two colours taking turns), at most 255 a run.
QByteArray runs(int count, char value) {
  QByteArray encoded;
  for (; count > 0; count -= 255) encoded += QByteArray(1, static_cast<char>(std::min(count, 255))) + value;
  return encoded;
}
// "count" rows of the same runs, each ended.
QByteArray repeated_rows(const QByteArray &row, int count) {
  QByteArray all;
  for (int i = 0; i < count; ++i) all += row + QByteArray("\0\0", 2);
  return all;
}
// Two colours taking turns pixel by pixel and row by row, in 4-bit runs: a
// few bytes a row.
QByteArray checkerboard_bitmap(int width, int height) {
  QByteArray data;
  for (int y = 0; y < std::abs(height); ++y) data += runs(width, y % 2 == 0 ? '\x01' : '\x10') + QByteArray("\0\0", 2);
  return hosttest::run_length_bitmap(width, height, data, 4);
}

// The process's memory in bytes: resident now, or at its peak since the
// peak was last reset.
qint64 memory_bytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
qint64 resident_bytes() { return memory_bytes("VmRSS:"); }
qint64 peak_bytes() { return memory_bytes("VmHWM:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr qint64 kMiB = 1024 * 1024;

bool exposed(QWidget &window) {
  return pumped_until([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); });
}

// A window the size of the screen in one colour, for the desktop behind.
class backdrop : public QWidget {
 public:
  explicit backdrop(QColor colour) {
    setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, colour);
    setPalette(palette);
    setGeometry(QGuiApplication::primaryScreen()->geometry());
    show();
  }
};

QApplication &window_application() {
  EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
  return hosttest::ensure_gui_application();
}

class AlertWindow : public ::testing::Test {
 protected:
  AlertWindow() {
    QObject::connect(&alert_, &TAlertForm::formdata, [this](const QByteArray &text) { answers_ << text; });
  }

  // Puts the five coloured pictures in and the window at "place" (top-left).
  void fill(QPoint place = {300, 200}) {
    for (int i = 0; i < 5; ++i) alert_.AddImage("{" + QString::number(i) + "}", picture(kColours[i]));
    stored_["tok"] = place;
  }
  void display(int start = 0, int end = 0, int cycle = 0, bool cancel_btn = true) {
    alert_.DisplayImage(start, end, cycle, "tok", cancel_btn);
    ASSERT_TRUE(exposed(alert_));
  }
  QPoint at(QPoint local) const { return alert_.pos() + local; }
  bool answered(int count) {
    return pumped_until([&] { return answers_.size() >= count; }) && answers_.size() == count;
  }

  static inline const QColor kColours[5] = {QColor(200, 0, 0), QColor(0, 150, 0), QColor(0, 0, 200),
                                            QColor(200, 200, 0), QColor(0, 200, 200)};
  QApplication &app_ = window_application();
  std::map<QString, QPoint> stored_;  // token -> left, top
  TAlertForm alert_{{[this](qint32 &top, qint32 &left, const QString &token) {
                       const auto found = stored_.find(token);
                       top = found != stored_.end() ? found->second.y() : -1;
                       left = found != stored_.end() ? found->second.x() : -1;
                     },
                     [this](qint32 top, qint32 left, const QString &token) { stored_[token] = {left, top}; }}};
  QList<QByteArray> answers_;
  hosttest::x_input pointer_;
};

TEST_F(AlertWindow, ShapeCutsOutTheBackgroundColourExceptUnderTheShownCloseButton) {
  struct row {
    const char *what;
    QColor background;
    bool cancel_btn;
    QPoint pixel;
    bool kept;
  };
  const row rows[] = {
      {"shape", Qt::white, false, kShapeCentre, true},
      {"white", Qt::white, false, kBackground, false},
      {"within 7", Qt::white, false, {40, 10}, false},
      {"red 8 off", Qt::white, false, {41, 10}, true},
      {"blue 8 off", Qt::white, false, {42, 10}, true},
      {"corner, no button", Qt::white, false, {0, 0}, false},
      {"corner under the button", Qt::white, true, {0, 0}, true},
      {"button's far edge", Qt::white, true, {23, 22}, true},
      {"right of the button", Qt::white, true, {24, 5}, false},
      {"below the button", Qt::white, true, {5, 23}, false},
      {"blue background", Qt::blue, false, {100, 80}, false},
      {"white on blue", Qt::blue, false, {40, 10}, true},
  };
  for (const row &r : rows) {
    alert_.ClearImageList();
    alert_.AddImage("{p}", picture(Qt::red, r.background));
    alert_.DisplayImage(0, 0, 0, "tok", r.cancel_btn);
    EXPECT_EQ(alert_.mask().contains(r.pixel), r.kept) << r.what;
    EXPECT_EQ(alert_.size(), kPictureSize) << r.what;
  }
}

TEST_F(AlertWindow, DesktopShowsThroughTheCutOutOnTheScreen) {
  const QRgb green = qRgb(0, 128, 0);
  backdrop behind{QColor(green)};
  ASSERT_TRUE(exposed(behind));
  fill();
  display();
  ASSERT_TRUE(pumped_until([&] { return screen_pixel(at(kShapeCentre)) == kColours[0].rgb(); }))
      << std::hex << screen_pixel(at(kShapeCentre));
  EXPECT_EQ(screen_pixel(at(kBackground)), green);
  EXPECT_EQ(screen_pixel(at({40, 10})), green);
  EXPECT_EQ(screen_pixel(at({41, 10})), qRgb(247, 255, 255));
  EXPECT_NE(screen_pixel(at(kCloseButtonCentre)), green);  // the button's face
  EXPECT_NE(screen_pixel(at({2, 21})), green);
}

TEST_F(AlertWindow, AnimationCyclesThroughTheRangeAndShortCyclesStayStill) {
  fill();
  display(3, 1, 100);
  EXPECT_TRUE(alert_.animation_timer().isActive());
  std::vector<int> shown{alert_.image_index()};
  std::vector<QRgb> colours;
  ASSERT_TRUE(pumped_until(
      [&] {
        if (alert_.image_index() != shown.back()) {
          shown.push_back(alert_.image_index());
          colours.push_back(alert_.picture().pixmap().toImage().pixel(kShapeCentre));
        }
        return shown.size() == 5;
      }));
  EXPECT_EQ(shown, (std::vector<int>{1, 2, 3, 1, 2}));
  EXPECT_EQ(colours, (std::vector<QRgb>{kColours[2].rgb(), kColours[3].rgb(), kColours[1].rgb(), kColours[2].rgb()}));

  struct row {
    int start, end, cycle, index;
  };
  for (const row &r : {row{9, 9, 100, 4}, row{0, 4, 99, 0}, row{-7, 2, 0, 0}}) {
    display(r.start, r.end, r.cycle);
    EXPECT_FALSE(alert_.animation_timer().isActive()) << r.start << ' ' << r.end << ' ' << r.cycle;
    pump_events(250);
    EXPECT_EQ(alert_.image_index(), r.index) << r.start << ' ' << r.end << ' ' << r.cycle;
    EXPECT_EQ(alert_.picture().pixmap().toImage().pixel(kShapeCentre), kColours[r.index].rgb());
  }

  display(0, 4, 100);
  alert_.DisplayImage(-1, 0, 100, "tok", true);
  EXPECT_FALSE(alert_.isVisible());
  EXPECT_FALSE(alert_.animation_timer().isActive());
  EXPECT_EQ(alert_.image_count(), 5);
}

TEST_F(AlertWindow, ClicksAnswerAndTheCloseButtonHides) {
  fill();
  display();
  pointer_.click(at(kShapeCentre));
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers_.last(), "tok=ok\r\n");
  EXPECT_TRUE(alert_.isVisible());

  pointer_.click(at(kBackground));  // cut out: the click is not the window's
  pump_events(300);
  EXPECT_EQ(answers_.size(), 1);

  pointer_.click(at(kCloseButtonCentre));
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers_.last(), "tok~\r\n");
  EXPECT_FALSE(alert_.isVisible());

  // Shown again later with the same pictures: a double click answers and hides.
  display(2, 2);
  EXPECT_EQ(alert_.picture().pixmap().toImage().pixel(kShapeCentre), kColours[2].rgb());
  pointer_.double_click(at(kShapeCentre));
  ASSERT_TRUE(pumped_until([&] { return !alert_.isVisible(); }));
  EXPECT_EQ(answers_.mid(2), (QList<QByteArray>{"tok=ok\r\n", "tok=ok\r\n"}));
}

TEST_F(AlertWindow, DraggedPastTheRightEdgeItStaysOnScreenAndComesBackThere) {
  fill();
  display();
  const QRect area = alert_.screen()->availableGeometry();
  pointer_.move_to(at({50, 40}));
  pointer_.press();
  for (const int x : {400, 700}) pointer_.move_to({x, 260});
  // Started before the last move reaches the window: moves are served while
  // the pointer steps.
  QElapsedTimer since_last_move;
  since_last_move.start();
  pointer_.move_to({area.right() + 200, 260});
  pointer_.release();
  ASSERT_TRUE(pumped_until([&] { return alert_.geometry().right() == area.right(); })) << alert_.x();
  EXPECT_EQ(alert_.y(), 220);
  EXPECT_TRUE(answers_.isEmpty());  // a drag is no answer

  ASSERT_TRUE(pumped_until([&] { return stored_["tok"] != QPoint(300, 200); }));
  EXPECT_GE(since_last_move.elapsed(), 900);
  EXPECT_EQ(stored_["tok"], alert_.pos());
  const QPoint left_at = alert_.pos();

  alert_.hide();
  alert_.move(10, 10);
  display();
  EXPECT_EQ(alert_.pos(), left_at);
}

TEST_F(AlertWindow, StoredPositionsAreTakenOnlyWhereTheWindowFits) {
  struct row {
    QPoint stored;  // left, top
    QPoint expected;
  };
  const QPoint before{40, 30};
  const row rows[] = {
      {{-1, -1}, before},   {{100, 120}, {100, 120}}, {{5000, 120}, {40, 120}},
      {{100, 5000}, {100, 30}}, {{-5, 120}, before},   {{1024 - 120, 768 - 90}, {904, 678}},
      {{1024 - 119, 768 - 89}, before},
  };
  fill();
  for (const row &r : rows) {
    alert_.hide();
    alert_.move(before);
    stored_["tok"] = r.stored;
    display();
    EXPECT_EQ(alert_.pos(), r.expected) << r.stored.x() << ',' << r.stored.y();
  }
}

TEST_F(AlertWindow, NeverTakesTheFocusFromTheActiveWindow) {
  QWidget other;
  other.setGeometry(600, 400, 200, 150);
  other.show();
  ASSERT_TRUE(exposed(other));
  other.activateWindow();
  if (!pumped_until([&] { return pointer_.focus() == other.winId(); }, 2s)) pointer_.give_focus(other.winId());
  ASSERT_TRUE(pumped_until([&] { return QApplication::activeWindow() == &other; }));
  ASSERT_EQ(pointer_.focus(), other.winId());

  fill();
  display(0, 4, 100);
  alert_.show_msg("Promotion", "", "", "", "tok", "", "", "", "", "", false);
  pointer_.click(at(kShapeCentre));
  ASSERT_TRUE(answered(1));
  pump_events(200);
  EXPECT_EQ(QApplication::activeWindow(), &other);
  EXPECT_EQ(pointer_.focus(), other.winId());
  EXPECT_EQ(alert_.windowTitle(), "Promotion");
}

// Random bytes and damaged bitmaps as pictures, random ranges, cycle times
// and tokens: afterwards a good picture still shows, is shaped and answers.
TEST_F(AlertWindow, FuzzedPicturesAndRangesLeaveTheWindowWorking) {
  std::mt19937 random(20240611);
  const QByteArray good = hosttest::bitmap_file(picture(Qt::red).scaled(40, 30));
  const auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  int decoded = 0;
  for (int round = 0; round < 300; ++round) {
    QByteArray bytes;
    if (number(0, 2) == 0) {
      bytes.resize(number(0, 200));
      for (char &c : bytes) c = static_cast<char>(number(0, 255));
    } else {
      bytes = good;
      // Half the damage in the headers (file and DIB header, 54 bytes).
      for (int i = number(1, 4); i > 0; --i) {
        const int last = number(0, 1) == 0 ? 53 : static_cast<int>(bytes.size()) - 1;
        bytes[number(0, last)] = static_cast<char>(number(0, 255));
      }
    }
    const QImage image = QImage::fromData(bytes, "BMP");
    if (!image.isNull()) {
      alert_.AddImage("{fuzz}", image);
      ++decoded;
    }
    if (number(0, 9) == 0) alert_.ClearImageList();
    QByteArray token(number(0, 8), '\0');
    for (char &c : token) c = static_cast<char>(number(1, 255));
    alert_.DisplayImage(number(-3, 12), number(-3, 12), number(0, 300), QString::fromLocal8Bit(token),
                        number(0, 1) == 1);
    if (number(0, 4) == 0) pump_events(number(0, 30));
  }
  EXPECT_GT(decoded, 20);  // the damaged bitmaps still reach the window
  alert_.ClearImageList();
  fill();
  display();
  EXPECT_EQ(alert_.mask(), alert_.make_region(picture(kColours[0])));
  EXPECT_TRUE(alert_.mask().contains(kShapeCentre));
  EXPECT_FALSE(alert_.mask().contains(kBackground));
  answers_.clear();
  pointer_.click(at(kShapeCentre));
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers_.last(), "tok=ok\r\n");
}

// The main window's alert list with the engine on another machine: the
// fake engine on loopback receives the answers.
class MainWindowAlerts : public ::testing::Test {
 protected:
  static constexpr quint16 kLinkPort = 12346;

  static QApplication &prepared_application() {
    global_init({});
    return window_application();
  }

  void SetUp() override {
    main_ = hosttest::start_remote_main(box_, net_, kLinkPort, log_);
    ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }));
  }

  std::vector<std::string> answers() const {
    std::vector<std::string> payloads;
    for (const fake_engine::packet &p : fake_.received()) {
      if (p.valid && p.type == fake_engine::kMessage && p.kind == main_->link()->last_popup_request()) {
        payloads.push_back(p.payload);
      }
    }
    return payloads;
  }

  const std::string net_ = hosttest::fresh_block();
  hosttest::sandbox box_;
  QApplication &app_ = prepared_application();
  sys_log log_{box_.data_dir().string() + '/'};
  fake_engine::engine fake_{{net_ + "3", net_ + "2", kLinkPort}};
  std::unique_ptr<Tmain> main_;
  hosttest::x_input pointer_;
};

TEST_F(MainWindowAlerts, EachTokenGetsItsWindowWhoseAnswersReachTheEngine) {
  slave_host &engine = *main_->engine();
  emit engine.alert_image("tok", "{red}", hosttest::bitmap_file(picture(Qt::red)));
  emit engine.alert_image("tok", "{blue}", hosttest::bitmap_file(picture(Qt::blue)));
  emit engine.alert_image("tok", "{junk}", "not a picture");
  emit engine.alert_image("other", "{green}", hosttest::bitmap_file(picture(Qt::green)));
  TAlertForm *alert = main_->alert_window("tok");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->image_count(), 2);
  const std::deque<sys_log_row> &rows = log_.rows();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const sys_log_row &row) {
    return row.msg == "Alert image {junk} for tok is not a bitmap";
  }));
  EXPECT_EQ(main_->alert_window("other")->image_count(), 1);
  EXPECT_EQ(main_->alert_window("nobody"), nullptr);
  engine.host_display_alert_image(0, 0, 0, "nobody", 1);  // no window: nothing
  EXPECT_EQ(main_->alert_window("nobody"), nullptr);

  main_->Saveformposition(200, 300, "tok");
  engine.host_display_alert_image(1, 1, 0, "tok", 1);
  ASSERT_TRUE(exposed(*alert));
  EXPECT_EQ(alert->pos(), QPoint(300, 200));
  EXPECT_EQ(alert->picture().pixmap().toImage().pixel(kShapeCentre), QColor(Qt::blue).rgb());
  pointer_.click(QPoint(300, 200) + kShapeCentre);
  ASSERT_TRUE(pumped_until([&] { return answers().size() == 1; }));
  EXPECT_EQ(answers()[0], "tok=ok\r\n");

  // Disabled, the host sends no answers; an empty one sends nothing yet.
  int clicks = 1;
  QObject::connect(alert, &TAlertForm::formdata, [&clicks] { ++clicks; });
  main_->setEnabled(false);
  pointer_.click(QPoint(300, 200) + kShapeCentre);
  ASSERT_TRUE(pumped_until([&] { return clicks == 2; }));
  main_->setEnabled(true);
  main_->handleformdata("");
  pump_events(300);
  EXPECT_EQ(answers().size(), 1u);

  engine.host_set_alert_image("", "tok");  // empties the window
  EXPECT_EQ(alert->image_count(), 0);

  // The engine's filter found a download: every alert window goes.
  const QPointer<TAlertForm> gone = alert;
  engine.host_event(1);
  EXPECT_EQ(main_->alert_window("tok"), nullptr);
  EXPECT_EQ(main_->alert_window("other"), nullptr);
  ASSERT_TRUE(pumped_until(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return gone.isNull();
      }));
}

// Pictures past any screen are refused by their header, before a pixel is
// decoded: a few hundred bytes of run-length data may stand for tens of
// millions of pixels. A picture whose background would cut the window into
// too many pieces shows whole. Either costs little, and the next picture
// shows.
TEST_F(MainWindowAlerts, PicturesPastAnyScreenAreRefusedAndEveryPictureCostsLittle) {
  // Each bound is told in full once, its repeats summed up: the rows
  // without a line of their own meet the bound of the row before.
  const struct {
    const char *what;
    QByteArray bitmap;
    const char *line;
    bool kept;
  } rows[] = {
      {"5790 x 5790, two colours taking turns (280 KB)", checkerboard_bitmap(5790, 5790),
       "Alert image {p} for tok not kept: it is 5790 x 5790 pixels, more than an alert window shows", false},
      {"the same stored top down", checkerboard_bitmap(5790, -5790), nullptr, false},
      {"4000 x 4000", hosttest::run_length_bitmap(4000, 4000, repeated_rows(runs(4000, '\x01'), 4000)), nullptr,
       false},
      {"a side wider than any screen", hosttest::run_length_bitmap(3841, 10, repeated_rows(runs(3841, '\x01'), 10)),
       nullptr, false},
      {"2000 x 2000, two colours taking turns", checkerboard_bitmap(2000, 2000),
       "Alert image {p} for tok is shown whole: cutting its background out would take more than 250000 rectangles",
       true},
  };
  slave_host &engine = *main_->engine();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const qint64 before = resident_bytes();
    reset_peak();
    const double cpu = thread_cpu_seconds();
    TAlertForm *alert = main_->alert_window("tok");
    const int pictures = alert != nullptr ? alert->image_count() : 0;
    emit engine.alert_image("tok", "{p}", row.bitmap);
    alert = main_->alert_window("tok");
    ASSERT_NE(alert, nullptr);
    engine.host_display_alert_image(99, 99, 0, "tok", 1);
    EXPECT_LT(thread_cpu_seconds() - cpu, 1 * CPU_SLOWDOWN);
    EXPECT_LT(peak_bytes() - before, 200 * kMiB);
    EXPECT_EQ(alert->image_count(), pictures + (row.kept ? 1 : 0));
    if (row.line != nullptr) {
      EXPECT_TRUE(std::any_of(log_.rows().begin(), log_.rows().end(),
                              [&](const sys_log_row &line) { return line.msg.startsWith(row.line); }));
    }
    if (row.kept) {
      ASSERT_TRUE(exposed(*alert));
      EXPECT_EQ(alert->mask(), QRegion(alert->rect()));
    }

    // The next picture shows, shaped.
    emit engine.alert_image("tok", "{red}", hosttest::bitmap_file(picture(Qt::red)));
    engine.host_display_alert_image(99, 99, 0, "tok", 0);
    ASSERT_TRUE(exposed(*alert));
    EXPECT_EQ(alert->picture().pixmap().toImage().pixel(kShapeCentre), QColor(Qt::red).rgb());
    EXPECT_EQ(alert->mask(), QRegion(kShape).united(QRect(41, 10, 2, 1)));
    engine.host_display_alert_image(-1, 0, 0, "tok", 0);
  }
}

// The largest real alert, a full-screen animation of eight frames at
// 3840 x 2160, is kept whole. Windows filled with more such pictures keep
// the host's memory bounded: 16 windows of 32 would take over 4 GB.
TEST_F(MainWindowAlerts, TheLargestRealAlertIsKeptAndManyLargePicturesKeepMemoryBounded) {
  constexpr qint64 kBound = 1536 * kMiB;  // a fault takes several times this
  slave_host &engine = *main_->engine();
  const qint64 before = resident_bytes();
  reset_peak();
  QImage frame(3840, 2160, QImage::Format_RGB888);
  frame.fill(Qt::white);
  {
    QPainter painter(&frame);
    painter.setBrush(Qt::blue);
    painter.drawEllipse(200, 200, 3400, 1700);
  }
  const QByteArray full_screen = hosttest::bitmap_file(frame);
  frame = QImage();
  for (int i = 0; i < 8; ++i) emit engine.alert_image("full", "{frame" + QString::number(i) + "}", full_screen);
  TAlertForm *full = main_->alert_window("full");
  ASSERT_EQ(full->image_count(), 8);
  const auto not_kept = [&] {
    return std::count_if(log_.rows().begin(), log_.rows().end(),
                         [](const sys_log_row &row) { return row.msg.contains("not kept"); });
  };
  EXPECT_EQ(not_kept(), 0);
  engine.host_display_alert_image(0, 7, 100, "full", 1);
  ASSERT_TRUE(exposed(*full));
  EXPECT_TRUE(full->mask().contains(QPoint(1920, 1080)));
  EXPECT_FALSE(full->mask().contains(QPoint(100, 1080)));

  // 3840 x 2160 of 8 bits, 75 KB each: a red band on white.
  const QByteArray large =
      hosttest::run_length_bitmap(3840, 2160, repeated_rows(runs(500, '\0') + runs(2840, '\x01') + runs(500, '\0'), 2160));
  for (int token = 0; token < 15 && peak_bytes() - before < kBound; ++token) {
    for (int i = 0; i < 32 && peak_bytes() - before < kBound; ++i) {
      emit engine.alert_image("large" + QString::number(token), "{large}", large);
    }
    pump_events(1);
  }
  EXPECT_LT(peak_bytes() - before, kBound);
  EXPECT_TRUE(std::any_of(log_.rows().begin(), log_.rows().end(), [](const sys_log_row &row) {
    return row.msg.contains("not kept: the alert windows' pictures would take more than 512 MiB, the most kept");
  }));
  EXPECT_LE(not_kept(), 2) << "the bound is told once, its repeats summed up";

  // The alert shown animates on; the tokens that got pictures show them.
  const int shown = full->image_index();
  EXPECT_TRUE(pumped_until([&] { return full->image_index() != shown; }));
  TAlertForm *large0 = main_->alert_window("large0");
  ASSERT_GT(large0->image_count(), 0);
  main_->Saveformposition(0, 0, "large0");
  engine.host_display_alert_image(0, 0, 0, "large0", 0);
  ASSERT_TRUE(exposed(*large0));
  EXPECT_EQ(large0->picture().pixmap().toImage().pixel(1000, 1000), QColor(Qt::red).rgb());
}

// Bitmap headers with their fields damaged (sizes, depth, compression,
// offsets, counts) handed to the alert windows and shown: afterwards a good
// picture still shows, is shaped and answers.
TEST_F(MainWindowAlerts, FuzzedBitmapHeadersLeaveTheNextPictureShowing) {
  slave_host &engine = *main_->engine();
  const QByteArray bases[] = {
      hosttest::bitmap_file(picture(Qt::red).scaled(40, 30)),
      hosttest::run_length_bitmap(40, 30, repeated_rows(runs(10, '\0') + runs(30, '\x01'), 30)),
      checkerboard_bitmap(40, 30),
  };
  // Where the headers keep: offset, width, height, depth, compression,
  // data size, colours.
  const struct {
    int at, bytes;
  } fields[] = {{10, 4}, {18, 4}, {22, 4}, {28, 2}, {30, 4}, {34, 4}, {46, 4}};
  const qint64 values[] = {0, 1, 2, 4, 8, 16, 24, 32, 255, 256, 1024, 2160, 3840, 3841, 5790, 65535,
                           -1, -30, -5790, 0x7fffffff, static_cast<qint64>(0x80000000u)};
  std::mt19937 random(20251217);
  const auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const auto good_picture_shows = [&] {
    emit engine.alert_image("good", "{red}", hosttest::bitmap_file(picture(Qt::red)));
    main_->Saveformposition(200, 300, "good");
    engine.host_display_alert_image(99, 99, 0, "good", 1);
    TAlertForm *alert = main_->alert_window("good");
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(exposed(*alert));
    EXPECT_EQ(alert->picture().pixmap().toImage().pixel(kShapeCentre), QColor(Qt::red).rgb());
    EXPECT_TRUE(alert->mask().contains(kShapeCentre));
    EXPECT_FALSE(alert->mask().contains(kBackground));
    engine.host_set_alert_image("", "good");
  };
  for (int round = 0; round < 400; ++round) {
    QByteArray bytes = bases[number(0, 2)];
    for (int i = number(1, 3); i > 0; --i) {
      const auto &field = fields[number(0, static_cast<int>(std::size(fields)) - 1)];
      const qint64 value = number(0, 3) == 0 ? number(-70000, 70000) : values[number(0, static_cast<int>(std::size(values)) - 1)];
      for (int b = 0; b < field.bytes; ++b) bytes[field.at + b] = static_cast<char>(value >> (8 * b));
    }
    if (number(0, 3) == 0) bytes[number(0, 53)] = static_cast<char>(number(0, 255));
    if (number(0, 5) == 0) bytes.truncate(number(0, static_cast<int>(bytes.size())));
    const QString token = "fuzz" + QString::number(number(0, 2));
    emit engine.alert_image(token, "{fuzz}", bytes);
    engine.host_display_alert_image(number(-1, 40), number(-1, 40), number(0, 300), token.toLocal8Bit().constData(),
                                    static_cast<uint8_t>(number(0, 1)));
    if (number(0, 9) == 0) engine.host_set_alert_image("", token.toLocal8Bit().constData());
    if (number(0, 4) == 0) pump_events(number(0, 20));
    if (round % 100 == 99) {
      ASSERT_NO_FATAL_FAILURE(good_picture_shows()) << "round " << round;
    }
  }
  ASSERT_NO_FATAL_FAILURE(good_picture_shows());
}

TEST_F(MainWindowAlerts, WhereTheOperatorLeavesAWindowIsStoredForItsToken) {
  emit main_->engine()->alert_image("tok", "{red}", hosttest::bitmap_file(picture(Qt::red)));
  TAlertForm *alert = main_->alert_window("tok");
  main_->Saveformposition(200, 300, "tok");
  main_->engine()->host_display_alert_image(0, 0, 0, "tok", 0);
  ASSERT_TRUE(exposed(*alert));
  pointer_.move_to(QPoint(300, 200) + kShapeCentre);
  pointer_.press();
  pointer_.move_to(QPoint(450, 300) + kShapeCentre);
  pointer_.release();
  qint32 top = 0;
  qint32 left = 0;
  EXPECT_TRUE(pumped_until(
      [&] {
        main_->Getformposition(top, left, "tok");
        return top == 300 && left == 450;
      }))
      << top << ',' << left;
}


// A shop configures a handful of tokens with a few pictures each: all of
// them are kept. A script that names a new token, or adds a picture, for
// every receipt meets the bounds (16 windows, 32 pictures a window): the
// windows and pictures stay bounded, the log says so once, summed up
// after, and the tokens in use still show and answer.
TEST_F(MainWindowAlerts, WindowsAndPicturesStayBoundedAndTokensInUseStillAnswer) {
  constexpr int kMostWindows = 16;
  constexpr int kMostPictures = 32;
  slave_host &engine = *main_->engine();
  const QByteArray red = hosttest::bitmap_file(picture(Qt::red));
  const auto bound_lines = [&] {
    return std::count_if(log_.rows().begin(), log_.rows().end(),
                         [](const sys_log_row &row) { return row.msg.contains("the most kept"); });
  };
  const auto alert_windows = [] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::count_if(windows.begin(), windows.end(),
                         [](const QWidget *w) { return qobject_cast<const TAlertForm *>(w) != nullptr; });
  };

  for (int token = 0; token < 6; ++token) {
    for (int frame = 0; frame < 8; ++frame) {
      emit engine.alert_image("promo" + QString::number(token), "{frame" + QString::number(frame) + "}", red);
    }
  }
  for (int token = 0; token < 6; ++token) {
    EXPECT_EQ(main_->alert_window("promo" + QString::number(token))->image_count(), 8) << token;
  }
  EXPECT_EQ(bound_lines(), 0);

  // One in use: shown.
  main_->Saveformposition(200, 300, "promo0");
  engine.host_display_alert_image(0, 0, 0, "promo0", 1);
  TAlertForm *shown = main_->alert_window("promo0");
  ASSERT_TRUE(exposed(*shown));

  for (int receipt = 0; receipt < 400; ++receipt) {
    emit engine.alert_image("receipt" + QString::number(receipt), "{thanks}", red);
    if (receipt % 50 == 0) pump_events(1);
  }
  EXPECT_EQ(alert_windows(), kMostWindows);
  EXPECT_TRUE(std::any_of(log_.rows().begin(), log_.rows().end(), [](const sys_log_row &row) {
    return row.msg.startsWith("Alert windows: 16 tokens have one, the most kept; the window of ");
  }));
  for (int receipt = 400 - kMostWindows + 1; receipt < 400; ++receipt) {
    EXPECT_NE(main_->alert_window("receipt" + QString::number(receipt)), nullptr) << receipt;
  }
  ASSERT_EQ(main_->alert_window("promo0"), shown) << "the window shown gave way";

  for (int frame = 0; frame < 400; ++frame) emit engine.alert_image("receipt399", "{frame}", red);
  EXPECT_EQ(main_->alert_window("receipt399")->image_count(), kMostPictures);
  EXPECT_TRUE(std::any_of(log_.rows().begin(), log_.rows().end(), [](const sys_log_row &row) {
    return row.msg == "Alert image {frame} for receipt399 not kept: its window holds 32 pictures, the most kept";
  }));
  EXPECT_LE(bound_lines(), 2) << "each bound is told once, its repeats summed up";

  // The tokens in use answer: the one shown all along, and the newest shown now.
  pointer_.click(QPoint(300, 200) + kShapeCentre);
  ASSERT_TRUE(pumped_until([&] { return answers().size() == 1; }));
  EXPECT_EQ(answers().back(), "promo0=ok\r\n");
  main_->Saveformposition(200, 600, "receipt399");
  engine.host_display_alert_image(0, 0, 0, "receipt399", 1);
  ASSERT_TRUE(exposed(*main_->alert_window("receipt399")));
  pointer_.click(QPoint(600, 200) + kShapeCentre);
  ASSERT_TRUE(pumped_until([&] { return answers().size() == 2; }));
  EXPECT_EQ(answers().back(), "receipt399=ok\r\n");
}

}  // namespace
