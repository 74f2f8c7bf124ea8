// The configuration assistant: its steps and selection driven without a
// screen, the splitter of the POS stream into printed lines (tables and a
// fuzz loop), the window on a private X server, and a receipt printed by
// the POS on a pty captured into the grid by the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/receipts.h"
#include "engine_fixture.h"
#include "host/windows/assistant_steps.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "host/windows/receipt_lines.h"
#include "host/windows/wizfrm.h"
#include "loopback_block.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;
using phase = assistant_steps::phase;
using colour = assistant_steps::colour;

QByteArray bytes(std::initializer_list<int> values) {
  QByteArray b;
  for (int v : values) b.append(static_cast<char>(v));
  return b;
}

const QByteArray kCut = bytes({0x1D, 'V', 0});

// ---- the splitter ----

TEST(ReceiptLines, PrinterCommandsAndTheirArgumentsPrintNothing) {
  struct row {
    const char *what;
    QByteArray input;
    QStringList lines;
  };
  const row rows[] = {
      {"plain lines", "A\nB\n\nC", {"A", "B", ""}},
      {"CR dropped", "A\r\nB\r\n", {"A", "B"}},
      {"Latin-1 text, DEL and controls dropped", "\xE9t\xE9\x7F\x07\t!\n", {"\u00E9t\u00E9!"}},
      {"settings with an LF as argument", "A" + bytes({0x1B, '@', 0x1B, '!', 10, 0x1B, 'E', 10, 0x1B, 'a', 10, 0x1B, 'd', 10,
                                                   0x1B, '-', 10, 0x1D, '!', 10, 0x1D, 'B', 10}) + "B\n",
       {"AB"}},
      {"EAN-13 with its settings", bytes({0x1D, 'h', 10, 0x1D, 'w', 10, 0x1D, 'H', 2, 0x1D, 'k', 67, 13}) +
                                       "400638133\n931" + "X\n",
       {"X"}},
      {"NUL-ended barcode", bytes({0x1D, 'k', 4}) + "*1\n3*" + bytes({0}) + "X\n", {"X"}},
      {"GS ( k with its length", bytes({0x1D, '(', 'k', 6, 0, 49, 80, 48}) + "a\nb" + "X\n", {"X"}},
      {"raster image", bytes({0x1D, 'v', '0', 0, 2, 0, 2, 0}) + "\n\n\n\n" + "X\n", {"X"}},
      {"column image", bytes({0x1B, '*', 33, 2, 0}) + "\n\n\n\n\n\n" + "X\n", {"X"}},
      {"8-dot column image", bytes({0x1B, '*', 0, 2, 0}) + "\n\n" + "X\n", {"X"}},
      {"graphics with a four-byte length", bytes({0x1D, '8', 'L', 3, 0, 0, 0}) + "\n\n\n" + "X\n", {"X"}},
      {"status polls and a drawer kick", bytes({0x10, 4, 10, 0x1D, 'r', 10, 0x1D, 'a', 10, 0x1B, 'p', 0, 10, 10}) + "X\n",
       {"X"}},
      {"DLE before other bytes is dropped alone", bytes({0x10}) + "X\n", {"X"}},
      {"unknown ESC skips one byte", bytes({0x1B, 'Q'}) + "X\n", {"X"}},
      {"full cut ends the line", "A" + kCut, {"A", "[CUT]"}},
      {"partial cut with feed", "A\n" + bytes({0x1D, 'V', 66, 10}) + "B\n", {"A", "[CUT]", "B"}},
      {"ESC i and ESC m", bytes({0x1B, 'i', 0x1B, 'm'}), {"[CUT]", "[CUT]"}},
      {"long line cut", QByteArray(5000, 'x') + '\n', {QString(4096, 'x'), QString(904, 'x')}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    receipt_lines whole;
    EXPECT_EQ(whole.feed(r.input, 0), r.lines);
    // Byte by byte: a command split between reads is still one command.
    receipt_lines split;
    QStringList lines;
    for (char c : r.input) lines += split.feed(QByteArrayView(&c, 1), 0);
    EXPECT_EQ(lines, r.lines);
  }
}

TEST(ReceiptLines, APauseDropsAWaitingCommandAndEndsTheLine) {
  receipt_lines lines;
  EXPECT_EQ(lines.feed("partial" + bytes({0x1D, 'v', '0', 0, 0xFF, 0xFF, 0xFF, 0xFF}), 1000), QStringList{});
  EXPECT_EQ(lines.feed("eaten\n", 1000 + receipt_lines::kPauseMs), QStringList{}) << "within the pause: image data";
  // The clock wraps in between.
  receipt_lines wrapped;
  wrapped.feed(bytes({0x1B}), 0xFFFFFF00u);
  EXPECT_EQ(wrapped.feed("A\n", 0x00000200u), QStringList{"A"});
  EXPECT_EQ(lines.feed("A\n", 1001 + 2 * receipt_lines::kPauseMs), (QStringList{"partial", "A"}));
}

TEST(ReceiptLines, TheTestReceiptsGiveTheirTextLinesOnly) {
  for (const receipts::Named &receipt : receipts::all_receipts()) {
    SCOPED_TRACE(receipt.name);
    receipt_lines splitter;
    const QStringList lines = splitter.feed(QByteArray::fromStdString(receipt.bytes), 0);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.count("[CUT]"), 1);
    EXPECT_EQ(lines.indexOf("[CUT]"), lines.size() - 1);
    for (const QString &line : lines) {
      EXPECT_LE(line.size(), receipts::columns_80mm) << line.toStdString();
      // Image and barcode data would show other bytes.
      for (QChar c : line)
        EXPECT_TRUE((c.unicode() < 0x80 && c.isLetterOrNumber()) || QString(" .,-@!:[]").contains(c)) << line.toStdString();
    }
  }
  receipt_lines splitter;
  const QStringList plain = splitter.feed(QByteArray::fromStdString(receipts::plain_receipt()), 0);
  const QString rule(receipts::columns_80mm, '-');
  const auto columns = [](const char *name, const char *price) {
    return QString::fromStdString(receipts::columns(name, price));
  };
  EXPECT_EQ(plain, (QStringList{"GREEN GROCER", "Market Square 4, Springfield", "VAT 123 456 789", "",
                                columns("2027-03-02 17:05", "Till 2  Op 14"), rule, columns("Tomatoes 1kg", "2.49"),
                                columns("Basil", "1.20"), columns("Olive oil 0.5L", "6.90"), rule,
                                columns("TOTAL", "10.59"), columns("Card", "10.59"), columns("Change", "0.00"),
                                "Thank you, see you soon", "[CUT]"}));
}

// Random bytes and receipts with random bytes changed, fed in random
// pieces: every line is text of bounded length, and after a pause the next
// receipt comes out whole.
TEST(ReceiptLines, AfterAnyGarbageTheNextReceiptComesOutWhole) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<receipts::Named> samples = receipts::all_receipts();
  const QByteArray next = "A\nB\n" + kCut;
  receipt_lines splitter;
  quint32 now = 0;
  for (int round = 0; round < 20000; ++round) {
    QByteArray garbage;
    if (round % 2 == 0) {
      garbage = QByteArray::fromStdString(samples[random() % samples.size()].bytes);
      for (int n = static_cast<int>(random() % 20); n > 0; --n)
        garbage[random() % garbage.size()] = static_cast<char>(random());
      garbage.truncate(static_cast<qsizetype>(random() % (garbage.size() + 1)));
    } else {
      garbage.resize(static_cast<qsizetype>(random() % 2000));
      for (char &c : garbage) c = static_cast<char>(random() % 4 == 0 ? "\x1b\x1d\x1c\x10\n"[random() % 5] : random());
    }
    for (qsizetype at = 0; at < garbage.size();) {
      const qsizetype piece = std::min<qsizetype>(garbage.size() - at, 1 + random() % 300);
      for (const QString &line : splitter.feed(QByteArrayView(garbage).sliced(at, piece), now)) {
        ASSERT_LE(line.size(), receipt_lines::kMaxLineBytes);
        for (QChar c : line) ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() != 0x7F) << round;
      }
      at += piece;
      now += random() % 50;
    }
    now += receipt_lines::kPauseMs + 1;
    const QStringList lines = splitter.feed(next, now);
    ASSERT_GE(lines.size(), 3) << round;
    ASSERT_EQ(lines.mid(lines.size() - 3), (QStringList{"A", "B", "[CUT]"})) << round;
  }
}

// ---- the steps ----

TEST(AssistantSteps, ScriptLinesSplitIntoPhaseTitleAndGuide) {
  struct row {
    const char *line, *phase, *title, *guide;
  };
  const row rows[] = {
      {"CAPTURE=Capture:Print a receipt: any one", "CAPTURE", "Capture", "Print a receipt: any one"},
      {"a:b=c=d:e", "a:b", "c=d", "e"},
      {"SELECT=Title only", "SELECT", "Title only", ""},
      {"IDENTIFY", "IDENTIFY", "", ""},
      {"", "", "", ""},
  };
  for (const row &r : rows) {
    const assistant_steps::script_line split = assistant_steps::split_line(r.line);
    EXPECT_EQ(split.phase, r.phase) << r.line;
    EXPECT_EQ(split.title, r.title) << r.line;
    EXPECT_EQ(split.guide, r.guide) << r.line;
  }
  EXPECT_EQ(assistant_steps::script_lines("a\r\nb\n"), (QStringList{"a", "b"}));
  EXPECT_EQ(assistant_steps::script_lines("a\n\nb"), (QStringList{"a", "", "b"}));
  EXPECT_EQ(assistant_steps::script_lines(""), QStringList{});
}

TEST(AssistantSteps, AScriptOfNLinesRunsItsFirstNMinusOneKnownSteps) {
  struct row {
    const char *what;
    QStringList script;
    std::vector<phase> phases;  // from the start, then after each Next
  };
  const row rows[] = {
      {"three lines, two steps", {"CAPTURE=C:c", "SELECT=S:s", "IDENTIFY=I:i"}, {phase::capture, phase::select, phase::none}},
      {"an unknown phase passed over", {"SELECT=S:s", "PRINT=P:p", "IDENTIFY=I:i", "END"},
       {phase::select, phase::identify, phase::none}},
      {"lower case is unknown", {"select=S:s", "SELECT=S:s", "END"}, {phase::select, phase::none}},
      {"one line", {"SELECT=S:s"}, {phase::none}},
      {"no script", {}, {phase::none}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    assistant_steps steps;
    steps.init_assistant(r.script);
    for (std::size_t i = 0; i < r.phases.size(); ++i) {
      EXPECT_EQ(steps.current_phase(), r.phases[i]) << "step " << i;
      steps.next_step();
    }
    EXPECT_FALSE(steps.running());
  }
  // The title and guide of the step shown; many unknown steps in a row.
  QStringList script(200000, "NOTE=n:n");
  script << "IDENTIFY=Mark the total:Click its first and last character" << "END";
  assistant_steps steps;
  steps.init_assistant(script);
  EXPECT_EQ(steps.current_phase(), phase::identify);
  EXPECT_EQ(steps.title(), "Mark the total");
  EXPECT_EQ(steps.guide(), "Click its first and last character");
  EXPECT_FALSE(steps.capture_label_shown());
}

TEST(AssistantSteps, CapturedLinesFillRowsCellByCell) {
  assistant_steps steps;
  steps.init_assistant({"CAPTURE=C:c", "SELECT=S:s", "END"});
  ASSERT_TRUE(steps.capture_label_shown());
  steps.newline("abc");
  steps.newline(QString(81, 'x'));
  steps.newline(QString(80, 'y'));
  steps.newline("");
  EXPECT_EQ(steps.rows(), (QStringList{"abc", "", QString(80, 'y'), ""}));
  EXPECT_EQ(steps.columns(), 80);
  EXPECT_EQ(steps.cell(0, 1), "b");
  EXPECT_EQ(steps.cell(0, 5), "");
  EXPECT_EQ(steps.cell(1, 0), "");
  for (int i = 0; i < 2000; ++i) steps.newline("z");
  EXPECT_EQ(steps.rows().size(), assistant_steps::kMaxRows) << "a capture without an end is bounded";
  steps.newline("[CUT]");
  EXPECT_TRUE(steps.receipt_captured());
  EXPECT_EQ(steps.current_phase(), phase::select);
  EXPECT_FALSE(steps.capture_label_shown());
  steps.newline("after the cut");
  EXPECT_EQ(steps.rows().size(), assistant_steps::kMaxRows);

  // Lines outside a capture are not taken; a second capture starts empty
  // and shows its label.
  steps.init_assistant({"SELECT=S:s", "CAPTURE=C:c", "CAPTURE=D:d", "END"});
  steps.newline("not captured");
  EXPECT_TRUE(steps.rows().isEmpty());
  steps.next_step();
  steps.newline("first");
  steps.newline("[CUT]");
  EXPECT_EQ(steps.title(), "D");
  EXPECT_TRUE(steps.capture_label_shown());
  EXPECT_TRUE(steps.rows().isEmpty());
  steps.newline("second");
  EXPECT_EQ(steps.rows(), QStringList{"second"});
}

TEST(AssistantSteps, IdentifyMarksARangeOnOneLine) {
  struct click {
    int row, col;
    int start, end, on_row;  // the selection after it
  };
  const std::vector<click> clicks = {
      {2, 12, 12, -1, 2},  // a start
      {2, 5, 5, 12, 2},    // an end before it: swapped
      {2, 7, 7, -1, 2},    // a third click starts anew
      {3, 9, 9, -1, 3},    // another row starts again there
      {3, 20, 9, 20, 3},
      {3, 40, 40, -1, 3},
      {9, 0, 40, -1, 3},   // no such row: nothing changes
      {3, 45, 40, 45, 3},
  };
  assistant_steps steps;
  steps.init_assistant({"CAPTURE=C:c", "IDENTIFY=I:i", "END"});
  for (int i = 0; i < 5; ++i) steps.newline(QString(41, QChar('a' + i)).append(i == 3 ? "bcdef" : ""));
  steps.select(2, 3);
  EXPECT_EQ(steps.ident_col_start(), -1) << "no selection while capturing";
  steps.newline("[CUT]");
  ASSERT_TRUE(steps.ident_active());
  for (const click &c : clicks) {
    steps.select(c.row, c.col);
    EXPECT_EQ(steps.ident_col_start(), c.start) << c.row << ',' << c.col;
    EXPECT_EQ(steps.ident_col_end(), c.end) << c.row << ',' << c.col;
    EXPECT_EQ(steps.ident_row(), c.on_row) << c.row << ',' << c.col;
  }
  EXPECT_EQ(steps.cell_colour(3, 39), colour::white);
  EXPECT_EQ(steps.cell_colour(3, 40), colour::yellow);
  EXPECT_EQ(steps.cell_colour(3, 45), colour::yellow);
  EXPECT_EQ(steps.cell_colour(2, 42), colour::white);
  steps.select(3, 1);
  EXPECT_EQ(steps.cell_colour(3, 1), colour::red);
  EXPECT_EQ(steps.cell_colour(3, 2), colour::white);
  steps.next_step();
  EXPECT_FALSE(steps.ident_active());
  steps.select(3, 5);
  EXPECT_EQ(steps.ident_col_start(), 1) << "no selection after the step";
}

TEST(AssistantSteps, AReceiptIsCapturedThenSelectedThenIdentified) {
  assistant_steps steps;
  steps.init_assistant({"CAPTURE=Capture:Print a receipt", "SELECT=Check:Is it whole?", "IDENTIFY=Total:Mark it", "END"});
  receipt_lines splitter;
  const std::string receipt = receipts::plain_receipt() + "next receipt\n";
  for (const QString &line : splitter.feed(QByteArray::fromStdString(receipt), 0)) steps.newline(line);
  EXPECT_EQ(steps.current_phase(), phase::select);
  ASSERT_EQ(steps.rows().size(), 14);
  EXPECT_EQ(steps.rows().front(), "GREEN GROCER");
  EXPECT_EQ(steps.columns(), receipts::columns_80mm);
  steps.next_step();
  EXPECT_EQ(steps.current_phase(), phase::identify);
  steps.select(10, 43);
  steps.select(10, 47);
  EXPECT_EQ(steps.rows().at(10).mid(steps.ident_col_start(), 5), "10.59");
  steps.next_step();
  EXPECT_FALSE(steps.running());
}

// ---- the window ----

class AssistantWindow : public ::testing::Test {
 protected:
  static QApplication &prepared_application() {
    global_init({});
    EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
    EXPECT_TRUE(hosttest::start_window_manager());
    return hosttest::ensure_gui_application();
  }
  void write_script(const std::string &text) { std::ofstream(box_.data_dir() / "script.txt") << text; }

  hosttest::sandbox box_;
  QApplication &app_ = prepared_application();
};

TEST_F(AssistantWindow, StepsShowInTheWindowAndTheLastHidesIt) {
  TWizForm window;
  EXPECT_EQ(window.windowTitle(), "Configuration Assistant");
  window.init_assistant();
  EXPECT_FALSE(window.isVisible()) << "no script in the data directory";
  write_script("CAPTURE=Capture:Print a sample receipt\nSELECT=Check:Is the receipt whole?\nEND\n");
  window.init_assistant();
  ASSERT_TRUE(window.isVisible());
  EXPECT_TRUE(window.capture_label().isVisible());
  EXPECT_EQ(window.capture_label().text(), "Receipt Capture In Progress");
  EXPECT_EQ(window.phase_label().text(), "Capture");
  EXPECT_EQ(window.guide_memo().toPlainText(), "Print a sample receipt");
  EXPECT_FALSE(window.back_button().isVisible());
  window.newline("first line");
  window.newline("[CUT]");
  EXPECT_EQ(window.phase_label().text(), "Check");
  EXPECT_FALSE(window.capture_label().isVisible());
  EXPECT_EQ(window.grid().model()->rowCount(), 1);
  EXPECT_EQ(window.grid().model()->index(0, 1).data().toString(), "i");
  window.skip_button().click();
  EXPECT_EQ(window.phase_label().text(), "Check");
  window.next_button().click();
  EXPECT_FALSE(window.isVisible());
  window.newline("not taken");
  EXPECT_EQ(window.grid().model()->rowCount(), 1);
}

// Clicks and the space key through the X server select on the grid; the
// screenshot shows the captured receipt with a selection.
TEST_F(AssistantWindow, ClicksAndTheSpaceKeyMarkARangeOnTheGrid) {
  write_script("CAPTURE=Capture:Print a sample receipt\nIDENTIFY=Total:Click the first and the last character of the "
               "total\nEND\n");
  TWizForm window;
  window.init_assistant();
  ASSERT_TRUE(pumped_until([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }));
  receipt_lines splitter;
  for (const QString &line : splitter.feed(QByteArray::fromStdString(receipts::plain_receipt()), 0))
    window.newline(line);
  ASSERT_EQ(window.phase_label().text(), "Total");
  // The lines may have grown the window, which the window manager places anew.
  hosttest::x_input input;
  ASSERT_TRUE(input.wait_placed(window));
  assistant_grid &grid = window.grid();
  const auto centre = [&](int row, int col) {
    const QRect cell = grid.visualRect(grid.model()->index(row, col));
    return grid.viewport()->mapToGlobal(cell.center());
  };
  input.click(centre(10, 47));
  ASSERT_TRUE(pumped_until([&] { return window.steps().ident_col_start() == 47; }));
  EXPECT_EQ(window.steps().ident_row(), 10);
  EXPECT_EQ(grid.model()->index(10, 47).data(Qt::BackgroundRole).value<QColor>(), QColor(Qt::red));
  input.click(centre(10, 43));
  ASSERT_TRUE(pumped_until([&] { return window.steps().ident_col_end() == 47; }));
  EXPECT_EQ(window.steps().ident_col_start(), 43);
  // Space on the current cell starts anew; the key goes no further.
  grid.setCurrentIndex(grid.model()->index(11, 44));
  input.press_key("space");
  ASSERT_TRUE(pumped_until([&] { return window.steps().ident_row() == 11; }));
  EXPECT_EQ(window.steps().ident_col_start(), 44);
  EXPECT_EQ(window.steps().ident_col_end(), -1);
  input.click(centre(10, 43));
  input.click(centre(10, 47));
  ASSERT_TRUE(pumped_until([&] { return window.steps().ident_col_end() == 47; }));

  const QRect inside = window.rect();
  for (QWidget *control : std::initializer_list<QWidget *>{&window.phase_label(), &window.guide_memo(), &grid,
                                                            &window.next_button(), &window.skip_button()}) {
    const QRect at(control->mapTo(&window, QPoint(0, 0)), control->size());
    EXPECT_TRUE(inside.contains(at)) << control->metaObject()->className();
  }
  EXPECT_GE(grid.viewport()->width(), assistant_steps::kMaxLineChars * assistant_grid::kColumnWidth)
      << "the widest line fits";
  pump_events(200);
  const QImage shot = window.grab().toImage();
  const QPoint yellow = grid.viewport()->mapTo(&window, grid.visualRect(grid.model()->index(10, 45)).topLeft() + QPoint(1, 1));
  EXPECT_EQ(shot.pixelColor(yellow), QColor(Qt::yellow));
  const char *keep = std::getenv("ASSISTANT_SCREENSHOT");
  if (keep != nullptr) shot.save(keep);
}

// ---- through the POS port ----

class AssistantCapture : public AssistantWindow {
 protected:
  void SetUp() override {
    fs::create_directories(box_.data_dir() / "data");
    std::ofstream empty(printer_file_);
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << "[Network]\nPosID=1\nBinding=" << hosttest::fresh_block() << "1\nNetmask=255.255.255.252\n";
    write_script("CAPTURE=Capture:Print a sample receipt\nSELECT=Check:Is the receipt whole?\nEND\n");
  }

  hosttest::pty_pair pos_{box_, "pos"};
  fs::path printer_file_ = box_.data_dir() / "printer.prn";
};

TEST_F(AssistantCapture, AReceiptThePosPrintsIsCapturedOnEitherRoad) {
  for (const bool through_engine : {false, true}) {
    SCOPED_TRACE(through_engine ? "to the engine" : "past it");
    TWizForm wizard;
    sys_log log(box_.data_dir().string() + '/');
    // One stand-in engine answers the ping, the other never does: the
    // bypass holds for the second, and the first keeps its road however
    // long a loaded machine takes over the receipt.
    Tmain main(settings_paths::defaults(), through_engine ? ECHO_SLAVE_LIBRARY : FAKE_SLAVE_LIBRARY);
    main.set_sys_log(&log);
    main.set_wizard_window(&wizard);
    main.initialise();
    hosttest::print_pos_to_file(main.settings(), pos_, printer_file_);
    main.setup_ports();
    ASSERT_TRUE(pumped_until([&] {
      for (const sys_log_row &row : log.rows())
        if (row.msg == "POS port Ok") return true;
      return false;
    }));
    if (through_engine) {
      ASSERT_TRUE(pumped_until([&] { return main.status()->network(); }));
    }
    ASSERT_EQ(main.slave_unusable(), !through_engine);
    // The line reaches the main window before the assistant is shown.
    QByteArray seen;
    const QMetaObject::Connection taken =
        QObject::connect(&main.ports(), &port_set::pos_input, [&](const QByteArray &bytes) { seen += bytes; });
    pos_.write("printed before the assistant\n");
    ASSERT_TRUE(pumped_until([&] { return seen.contains("assistant\n"); }));
    QObject::disconnect(taken);
    wizard.init_assistant();
    ASSERT_TRUE(wizard.isVisible());
    pos_.write(receipts::plain_receipt());
    ASSERT_TRUE(pumped_until([&] { return wizard.steps().current_phase() == phase::select; }));
    const QStringList &rows = wizard.steps().rows();
    ASSERT_EQ(rows.size(), 14) << rows.join('|').toStdString();
    EXPECT_EQ(rows.front(), "GREEN GROCER");
    EXPECT_EQ(rows.back(), "Thank you, see you soon");
    EXPECT_EQ(wizard.grid().model()->rowCount(), 14);
    EXPECT_EQ(main.slave_unusable(), !through_engine);
  }
}

}  // namespace
