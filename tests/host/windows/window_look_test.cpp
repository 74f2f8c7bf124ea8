// Every window of the host as it shows on a private X server with a window
// manager, at its default size, grown and shrunk to the least it allows:
// no control is cut off (each label's and button's text, each column's
// header and the cells of the columns that do not stretch fit their room,
// the title fits the window manager's title bar), the logs keep their
// newest line in sight, and the print log lines up a receipt's columns.
// With $LOOK_SHOTS set each state is also kept as a picture there (taken
// from the X server, frame and title bar included) for a person to look at.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTextBlock>
#include <QWindow>
#include <functional>
#include <string_view>
#include <unistd.h>

#include "host/windows/logoutput.h"
#include "host/windows/numfrm.h"
#include "host/windows/settingsfrm.h"
#include "host/windows/statusfrm.h"
#include "host/windows/syslogfrm.h"
#include "host/windows/tray_pictures.h"
#include "remote_console.h"
#include "x11_windows.h"

namespace {

using hosttest::pump_events;
using hosttest::pumped_until;

// The test's window manager (openbox as installed) draws titles in this
// font, centred in the title bar and clear of the three buttons on its
// right: as much again is lost on the left. Measured on its pictures, the
// buttons take as many times the bar's height less its padding.
const QFont kTitleBarFont("Sans", 8, QFont::Bold);
constexpr int kTitleBarButtons = 3;
constexpr int kTitleBarPadding = 2;

QString name_of(const QWidget &widget) {
  if (!widget.objectName().isEmpty()) return widget.objectName();
  if (const auto *button = qobject_cast<const QAbstractButton *>(&widget)) return '"' + button->text() + '"';
  if (const auto *label = qobject_cast<const QLabel *>(&widget)) return '"' + label->text() + '"';
  return widget.metaObject()->className();
}

// Inside a scroll area's viewport a widget may lie out of sight: scrolled.
bool scrolls(const QWidget &widget, const QWidget &window) {
  for (const QWidget *up = widget.parentWidget(); up != nullptr && up != &window; up = up->parentWidget()) {
    const auto *area = qobject_cast<const QAbstractScrollArea *>(up->parentWidget());
    if (area != nullptr && area->viewport() == up) return true;
  }
  return false;
}

// A table's headers fit their sections, the cells of every column but the
// last fit theirs, and the last column reaches the table's right edge.
QStringList cut_columns(const QTableView &table) {
  QStringList faults;
  const QHeaderView &header = *table.horizontalHeader();
  const QAbstractItemModel &model = *table.model();
  const int header_margin = 2 * table.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
  const int cell_margin = 2 * (table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1);
  const QFontMetrics header_font(header.font());
  const QFontMetrics cell_font(table.font());
  const int last = model.columnCount() - 1;
  for (int column = 0; column <= last; ++column) {
    const QString title = model.headerData(column, Qt::Horizontal).toString();
    const int width = header.sectionSize(column);
    if (header_font.horizontalAdvance(title) + header_margin > width) {
      faults << QString("header \"%1\" is cut in %2 pixels").arg(title).arg(width);
    }
    if (column == last) break;
    for (int row = 0; row < model.rowCount(); ++row) {
      const QString text = model.index(row, column).data().toString();
      if (cell_font.horizontalAdvance(text) + cell_margin > width) {
        faults << QString("\"%1\" is cut in column %2 (%3 pixels)").arg(text).arg(column).arg(width);
        break;
      }
    }
  }
  if (header.length() < table.viewport()->width()) {
    faults << QString("the columns leave %1 pixels empty").arg(table.viewport()->width() - header.length());
  }
  return faults;
}

// The window's own title as the window manager shows it (the program's
// name follows it) fits beside the title bar's buttons.
QStringList cut_title(const QWidget &window) {
  // A title given just before the window was shown reaches the window
  // manager's list when the X server has taken it, which a busy machine
  // may take its time over.
  std::string title;
  pumped_until([&] {
    title = hosttest::managed_window(getpid(), window.windowTitle().toStdString()).title;
    return !title.empty();
  });
  if (title.empty()) return {"the window manager shows no title"};
  const hosttest::frame_extents frame = hosttest::frame_of(window.winId());
  const int buttons = kTitleBarButtons * (frame.top - kTitleBarPadding);
  const int room = frame.left + window.width() + frame.right - 2 * buttons;
  const int needed = QFontMetrics(kTitleBarFont).horizontalAdvance(QString::fromStdString(title));
  if (needed <= room) return {};
  return {QString("the title \"%1\" needs %2 pixels, the title bar has %3")
              .arg(QString::fromStdString(title))
              .arg(needed)
              .arg(room)};
}

// Everything of the window that is cut off now, one line each; the title
// too when "title" is set.
QStringList cut_off(const QWidget &window, bool title) {
  QStringList faults = title ? cut_title(window) : QStringList();
  for (const QWidget *child : window.findChildren<QWidget *>()) {
    if (child->isWindow() || !child->isVisibleTo(&window) || scrolls(*child, window)) continue;
    const QRect area(child->mapTo(&window, QPoint(0, 0)), child->size());
    if (!window.rect().contains(area)) faults << name_of(*child) + " lies outside the window";
    const auto *label = qobject_cast<const QLabel *>(child);
    const auto *button = qobject_cast<const QAbstractButton *>(child);
    if ((label != nullptr && !label->wordWrap()) || (button != nullptr && !button->text().isEmpty())) {
      const QSize needed = child->minimumSizeHint();
      if (child->width() < needed.width() || child->height() < needed.height()) {
        faults << QString("%1 is cut: %2x%3 of %4x%5")
                      .arg(name_of(*child))
                      .arg(child->width())
                      .arg(child->height())
                      .arg(needed.width())
                      .arg(needed.height());
      }
    }
    if (const auto *table = qobject_cast<const QTableView *>(child)) faults << cut_columns(*table);
  }
  return faults;
}

// The last row of a table, or the last line of a text box, lies whole in
// its viewport's height (a long line may run past its right edge).
QStringList newest_line_hidden(const QTableView &table) {
  const int rows = table.model()->rowCount();
  if (rows == 0) return {"the log is empty"};
  const QRect last = table.visualRect(table.model()->index(rows - 1, 0));
  if (table.viewport()->rect().contains(last)) return {};
  return {QString("the newest line (row %1) is out of sight").arg(rows)};
}
QStringList newest_line_hidden(const QPlainTextEdit &text) {
  QTextCursor end(text.document());
  end.movePosition(QTextCursor::End);
  const QRect line = text.cursorRect(end);
  if (line.top() >= 0 && line.bottom() < text.viewport()->height()) return {};
  return {"the newest line \"" + end.block().text() + "\" is out of sight"};
}

// The window on the screen, as the X server has it.
class WindowLook : public hosttest::remote_console {
 protected:
  WindowLook() : remote_console(12352) {
    // As the program names itself: the desktop shows the name after each title.
    QGuiApplication::setApplicationDisplayName("Tavoly Nimbrel");
  }

  // Shows the window and judges it at its default size, grown, and shrunk
  // to its least (where the operator may cut the title off); "more" adds
  // what else must hold in each state.
  void expect_finished(QWidget &window, const QString &name,
                       const std::function<QStringList()> &more = [] { return QStringList(); }) {
    window.show();
    ASSERT_TRUE(pumped_until([&] { return window.isVisible() && window.windowHandle()->isExposed(); }));
    ASSERT_TRUE(keyboard_.wait_placed(window));
    ASSERT_TRUE(pumped_until([&] { return hosttest::frame_of(window.winId()).top > 0; })) << "no title bar";
    const QSize initial = window.size();
    const std::pair<const char *, QSize> sizes[] = {
        {"default", initial},
        {"grown", QSize(initial.width() * 3 / 2, initial.height() * 3 / 2)},
        {"least", QSize(1, 1)},
    };
    for (const auto &[state, size] : sizes) {
      SCOPED_TRACE(name.toStdString() + " " + state);
      // A window of a fixed size stays as it is.
      const QSize allowed = size.expandedTo(window.minimumSize()).boundedTo(window.maximumSize());
      window.resize(size);
      EXPECT_TRUE(pumped_until([&] { return window.size() == allowed; }))
          << "asked for " << allowed.width() << "x" << allowed.height();
      // What the new size set off (the views' delayed layouts) is done.
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      const QStringList faults = cut_off(window, std::string_view(state) != "least") + more();
      EXPECT_TRUE(faults.isEmpty()) << window.width() << "x" << window.height() << ": "
                                    << faults.join("; ").toStdString();
      keep_picture(window, name + "-" + state);
    }
    window.hide();
  }

  static void keep_picture(const QWidget &window, const QString &name) {
    const QString folder = qEnvironmentVariable("LOOK_SHOTS");
    if (folder.isEmpty()) return;
    // For the picture only: the window manager draws its frame meanwhile.
    pump_events(200);
    const hosttest::frame_extents frame = hosttest::frame_of(window.winId());
    const QPoint origin = window.mapToGlobal(QPoint(0, 0));
    QGuiApplication::primaryScreen()
        ->grabWindow(0, origin.x() - frame.left, origin.y() - frame.top, frame.left + window.width() + frame.right,
                     frame.top + window.height() + frame.bottom)
        .save(folder + "/" + name + ".png");
  }
};

TEST_F(WindowLook, TechnicalLog) {
  TSysLog window((box_.data_dir() / "syslog/").string());
  sys_log &log = window.log();
  log.log_comms = true;
  const event_kind kinds[] = {seInfo, seError, seComms, sePrint, seSlave, seException};
  for (int i = 0; i < 60; ++i) {
    log.LogSysEvent(QString("Event %1 of the day, with a text long enough to run past its column").arg(i),
                    kinds[i % std::size(kinds)]);
  }
  auto &grid = *window.findChild<QTableWidget *>();
  expect_finished(window, "technical-log", [&] { return newest_line_hidden(grid); });
  // Shown again after more events, it follows the newest.
  window.show();
  ASSERT_TRUE(pumped_until([&] { return window.windowHandle()->isExposed(); }));
  for (int i = 0; i < 30; ++i) log.LogSysEvent("Later event " + QString::number(i), seSlave);
  EXPECT_TRUE(pumped_until([&] { return newest_line_hidden(grid).isEmpty(); }))
      << newest_line_hidden(grid).join("; ").toStdString();
}

// Receipt lines in the print log: each column starts at the same place on
// every line, as on the printer; the newest line shows.
TEST_F(WindowLook, PrintLog) {
  TPrintLog window;
  const QStringList receipt = {"Coffee large        2     7.00[13][10]", "Tea                 1     2.50[13][10]",
                               "Muffin             12    30.00[13][10]", "TOTAL                    39.50[13][10]"};
  for (int i = 0; i < 30; ++i) {
    for (const QString &line : receipt) window.Addline(line);
  }
  window.show();  // its text box is made when it is first shown
  auto *text = window.findChild<QPlainTextEdit *>();
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(pumped_until([&] { return text->document()->blockCount() == TPrintLog::kMaxLines; }));
  EXPECT_TRUE(QFontInfo(text->font()).fixedPitch()) << QFontInfo(text->font()).family().toStdString();
  // Where the price column begins on each of the last four lines.
  const int price = receipt[0].indexOf("7.00") - 1;
  QList<int> starts;
  for (QTextBlock block = text->document()->lastBlock(); starts.size() < receipt.size(); block = block.previous()) {
    QTextCursor at(block);
    at.setPosition(block.position() + price);
    starts << text->cursorRect(at).x();
  }
  EXPECT_EQ(starts, QList<int>(receipt.size(), starts.front())) << "the price column does not line up";
  expect_finished(window, "print-log", [&] { return newest_line_hidden(*text); });
}

TEST_F(WindowLook, Console) {
  main_->MenuOpenClick();
  expect_finished(*main_, "console");
}

// Every value of the status window stands on a row with its caption.
TEST_F(WindowLook, StatusWindow) {
  TStatusForm window;
  main_->set_status_window(&window);
  window.POSId().setText("POS 1");
  const auto rows_without_caption = [&] {
    QStringList faults;
    const auto &grid = *static_cast<QGridLayout *>(window.findChild<QWidget *>("TopPanel")->layout());
    for (int row = 0; row < grid.rowCount(); ++row) {
      if (grid.itemAtPosition(row, 1) == nullptr) continue;
      const QLayoutItem *caption = grid.itemAtPosition(row, 0);
      if (caption == nullptr || qobject_cast<QLabel *>(caption->widget())->text().isEmpty()) {
        faults << "row " + QString::number(row) + " has no caption";
      }
    }
    return faults;
  };
  expect_finished(window, "status", rows_without_caption);
}

TEST_F(WindowLook, CommandsWindow) {
  TCommands &window = main_->commands_window();
  window.show();
  for (int i = 0; i < 40; ++i) window.add_response("Settings printed on the receipt printer " + QString::number(i));
  auto &history = *window.findChild<QPlainTextEdit *>();
  expect_finished(window, "commands", [&] { return newest_line_hidden(history); });
}

TEST_F(WindowLook, SettingsDialog) {
  Tsettings window;
  window.set_queue_source([] { return std::vector<platform::print_queue>{{"Receipts", "usb://receipts"}}; });
  window.fill(main_->settings(), {"POS - Sale"});
  ASSERT_TRUE(pumped_until([&] { return window.printers_listed(); }));
  expect_finished(window, "settings");
}

// The numeric prompt's value box spans the keypad and the button row,
// edge to edge.
QStringList value_box_out_of_line(const TNumPromptForm &prompt) {
  const auto span = [&](const QWidget *left, const QWidget *right) {
    return std::pair(left->mapTo(&prompt, QPoint(0, 0)).x(), right->mapTo(&prompt, QPoint(right->width(), 0)).x());
  };
  const auto box = span(prompt.DispPanel, prompt.DispPanel);
  const std::pair<const char *, std::pair<int, int>> rows[] = {
      {"keypad", span(prompt.SpeedButton[7], prompt.SpeedButton[9])},
      {"buttons", span(prompt.OkBtn, prompt.CancelBtn)},
  };
  QStringList faults;
  for (const auto &[name, row] : rows) {
    if (row != box) {
      faults << QString("the value box spans %1 to %2, the %3 %4 to %5")
                    .arg(box.first)
                    .arg(box.second)
                    .arg(name)
                    .arg(row.first)
                    .arg(row.second);
    }
  }
  return faults;
}

TEST_F(WindowLook, PromptWindows) {
  TNumPromptForm &num_prompt = main_->num_prompt_window();
  const auto aligned = [&] { return value_box_out_of_line(num_prompt); };
  const struct {
    const char *command;
    QWidget *window;
    std::function<QStringList()> more;
  } prompts[] = {
      {"??S|Name|tok|Your name|Type your name", &main_->prompt_window(), {}},
      {"??C|Amount|tok|Amount|Type the amount", &num_prompt, aligned},
      {"??CN|Quantity|qty|Bottles|How many bottles", &num_prompt, aligned},
      {"??F|Quantity of returned bottles|qty|Bottles|How many", &num_prompt, aligned},
      {"??N|Note|tok||Paper is low: put a new roll in before the next receipt", &main_->notify_window(), {}},
  };
  for (const auto &p : prompts) {
    main_->messages().handle_ui_command(p.command);
    QCoreApplication::sendPostedEvents();  // the window is filled after the engine's call
    expect_finished(*p.window, p.window->metaObject()->className() + QString(" ") + p.window->windowTitle(),
                    p.more ? p.more : [] { return QStringList(); });
  }
}

// The tray's pictures: a receipt (white paper, clear around it) with a
// badge in each state's colour, every one of them different; the windows
// carry the receipt as their icon.
TEST_F(WindowLook, TrayPicturesAndTheWindowsIcon) {
  constexpr int kSize = 32;
  const QPoint paper(8, 4), badge(26, 26), outside(1, 31);
  struct row {
    const char *name;
    QColor badge;
  };
  const row rows[] = {{"disabledimg", QColor(120, 120, 120)}, {"okimage", QColor(30, 150, 60)},
                      {"Active1", QColor(30, 150, 60)},       {"Active2", QColor(30, 150, 60)},
                      {"Active3", QColor(30, 150, 60)},       {"ErrorImage", QColor(210, 35, 35)},
                      {"BaseImage", QColor(90, 25, 25)}};
  QList<QImage> pictures;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const QImage image = tray_picture(r.name).pixmap(kSize, kSize).toImage();
    ASSERT_EQ(image.size(), QSize(kSize, kSize));
    EXPECT_GE(qGray(image.pixel(paper)), 200) << "no paper";
    EXPECT_EQ(image.pixelColor(badge), r.badge);
    EXPECT_EQ(image.pixelColor(outside).alpha(), 0);
    EXPECT_FALSE(pictures.contains(image)) << "the same as another";
    pictures << image;
    const QString folder = qEnvironmentVariable("LOOK_SHOTS");
    if (!folder.isEmpty()) tray_picture(r.name).pixmap(64, 64).save(folder + "/tray-" + r.name + ".png");
  }
  EXPECT_TRUE(tray_picture("unknown").isNull());
  EXPECT_EQ(QGuiApplication::windowIcon().pixmap(kSize, kSize).toImage(), program_icon().pixmap(kSize, kSize).toImage());
}

}  // namespace
