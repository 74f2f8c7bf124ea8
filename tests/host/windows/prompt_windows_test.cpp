// The three operator pop-ups as real windows under Xvfb: the text prompt,
// the numeric prompt and the notification, filled as the window commands
// fill them, driven with Qt key events and button clicks, and judged by the
// answer lines they hand to the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QWindow>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "host/core/global.h"
#include "host/windows/notifyfrm.h"
#include "host/windows/numfrm.h"
#include "host/windows/promptfrm.h"
#include "sandbox.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pumped_until;
using lines = std::vector<QByteArray>;

const QString kTwoLines = QStringLiteral("one\\\\two");

// What a window handed to the main window, in order.
class answers {
 public:
  template <typename Window>
  explicit answers(Window &window) {
    QObject::connect(&window, &Window::formdata, &window, [this](const QByteArray &text) { got.push_back(text); });
  }
  lines got;
};

// A key typed into the window: it goes where the focus is, as typing does.
void press(QWidget &window, int key, const QString &text = {}) {
  QWidget *target = window.focusWidget() != nullptr ? window.focusWidget() : &window;
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &up);
}

// Types text; "\b" is Backspace, "\r" Enter and "\x1b" Esc.
void type(QWidget &window, const QString &text) {
  for (const QChar c : text) {
    if (c == '\b') {
      press(window, Qt::Key_Backspace, QStringLiteral("\b"));
    } else if (c == '\r') {
      press(window, Qt::Key_Return, QStringLiteral("\r"));
    } else if (c == '\x1b') {
      press(window, Qt::Key_Escape, QStringLiteral("\x1b"));
    } else {
      press(window, c.toUpper().unicode(), QString(c));
    }
  }
}

void ask_text(TPromptForm &window, const QString &type, const QString &def, bool suppress = false,
              const QString &third = QStringLiteral("More"), const QString &prompt = QStringLiteral("Your name?")) {
  window.get_input("Name", type, prompt, "Name:", "tok", "1-20", def, suppress, third, "", "Customer");
}

void ask_number(TNumPromptForm &window, const QString &type, const QString &def, bool suppress = false,
                const QString &prompt = QStringLiteral("How much?")) {
  window.get_input("Amount", type, prompt, "Amount:", "tok", "", def, suppress, "Other", "", "Payment");
}

void notify(Tnotifyform &window, const QString &token, const QString &def, const QString &oktext, bool suppress = false,
            const QString &prompt = QStringLiteral("Paper is low")) {
  window.show_msg("Notice", "N", prompt, "Printer", token, "", def, "Later", "Never", oktext, suppress);
}

// Each window with a way to fill its message, and what its message panel
// holds besides the lines of the message: spare lines and a margin in pixels.
struct message_window {
  const char *name;
  std::function<std::unique_ptr<popup_window>()> make;
  std::function<void(popup_window &, const QString &)> fill;
  int spare_lines, margin;
};
const message_window kMessageWindows[] = {
    {"text prompt", [] { return std::make_unique<TPromptForm>(); },
     [](popup_window &w, const QString &m) { ask_text(static_cast<TPromptForm &>(w), "S", "", false, "", m); }, 0, 8},
    {"numeric prompt", [] { return std::make_unique<TNumPromptForm>(); },
     [](popup_window &w, const QString &m) { ask_number(static_cast<TNumPromptForm &>(w), "F", "", false, m); }, 0, 8},
    {"notification", [] { return std::make_unique<Tnotifyform>(); },
     [](popup_window &w, const QString &m) { notify(static_cast<Tnotifyform &>(w), "tok", "", "", false, m); }, 1, 12},
};

class PromptWindows : public ::testing::Test {
 protected:
  // The sandbox comes first: it makes Qt screenless, which Xvfb then undoes.
  static QApplication &prepared_application() {
    global_init({});
    EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
    // Amounts are read and written in the C number format.
    setenv("LC_ALL", "C.UTF-8", 1);
    return hosttest::ensure_gui_application();
  }

  void TearDown() override { global_init({}); }

  hosttest::sandbox box_;
  QApplication &app_ = prepared_application();
};

TEST_F(PromptWindows, TextPromptFiltersKeysByItsDataType) {
  struct row {
    const char *type, *def, *typed, *text;
  };
  const row rows[] = {
      {"SN", "", "-1.2.3-a", "-1.23"},
      // The default is selected, but the minus sign looks at the whole text.
      {"SN", "7", "-", "7"},
      {"SN", "", "12\b\b-", "-"},
      {"SP", "", "-1.2.3", "1.23"},
      {"SI", "", "-1.2-3", "-123"},
      {"SV", "", "-1.2x3", "123"},
      {"S", "", "-1.2x", "-1.2x"},
      {"SVX", "", "a-..", "a-.."},
  };
  TPromptForm window;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.typed);
    ask_text(window, r.type, r.def);
    type(window, r.typed);
    EXPECT_EQ(window.FieldEdit->text(), r.text);
  }
}

TEST_F(PromptWindows, TextPromptAnswersOnceWithTheButtonsAndKeys) {
  struct row {
    const char *name, *text;
    std::function<void(TPromptForm &)> act;
    const char *line;
  };
  const row rows[] = {
      {"OK", "abc", [](TPromptForm &w) { w.OkBtn->click(); }, "tok=abc\r\n"},
      {"lone minus", "-", [](TPromptForm &w) { w.OkBtn->click(); }, "tok=\r\n"},
      {"Enter", "abc", [](TPromptForm &w) { type(w, "\r"); }, "tok=abc\r\n"},
      {"Cancel", "abc", [](TPromptForm &w) { w.BitBtn2->click(); }, "tok~\r\n"},
      {"Esc", "abc", [](TPromptForm &w) { type(w, "\x1b"); }, "tok~\r\n"},
      {"extra button", "abc", [](TPromptForm &w) { w.ThirdBtn->click(); }, "tok#\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    TPromptForm window;
    answers got(window);
    ask_text(window, "S", r.text);
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Name");
    EXPECT_EQ(window.OkBtn->text(), "OK");
    EXPECT_EQ(window.ThirdBtn->text(), "More");
    r.act(window);
    EXPECT_EQ(got.got, lines({"", r.line}));
    EXPECT_FALSE(window.isVisible());
    window.OkBtn->click();
    window.BitBtn2->click();
    EXPECT_EQ(got.got.size(), 2U) << "only the first answer counts";
  }

  // A new request answers again; an empty extra caption hides the button.
  TPromptForm window;
  answers got(window);
  window.get_input("T", "S", "", "", "id", "", "x", false, "", "Go", "");
  EXPECT_TRUE(window.ThirdBtn->isHidden());
  EXPECT_EQ(window.OkBtn->text(), "Go");
  window.OkBtn->click();
  window.get_input("T", "S", "", "", "id", "", "y", false, "", "", "");
  window.OkBtn->click();
  EXPECT_EQ(got.got, lines({"", "id=x\r\n", "", "id=y\r\n"}));
}

TEST_F(PromptWindows, NumericPromptShowsItsDefaultAndPointKeyByMode) {
  struct row {
    const char *type, *def, *display;
    bool point_key;
    const char *point_caption;
  };
  const row rows[] = {
      {"F", "0", "", true, "."},         {"F", "0.50", "0.5", true, "."},
      {"F", "1.0", "1", true, "."},      {"F", "007", "7", true, "."},
      {"F", "10", "10", true, "."},      {"FI", "100", "100", false, "."},
      {"C", "12.5", "12.50", false, ""}, {"CN", "abc", "0.00", true, "+/-"},
      {"C", "-3", "-3.00", false, ""},   {"C", "1.005e2", "100.50", false, ""},
  };
  TNumPromptForm window;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.def);
    ask_number(window, r.type, r.def);
    EXPECT_EQ(window.DisplayText(), r.display);
    EXPECT_EQ(!window.SpeedButtondot->isHidden(), r.point_key);
    if (r.point_key) {
      EXPECT_EQ(window.SpeedButtondot->text(), r.point_caption);
    }
    EXPECT_TRUE(window.minuslbl->isHidden());
  }
}

TEST_F(PromptWindows, NumericPromptKeysInBothModes) {
  struct row {
    const char *type, *def, *typed, *display;
    bool minus;
  };
  const row rows[] = {
      {"C", "12.5", "\b", "1.25", false},
      {"C", "12.5", "\b\b\b\b\b", "0.00", false},
      {"C", "", "1", "0.01", false},
      {"C", "", "12", "0.12", false},
      {"C", "", "123", "1.23", false},
      {"C", "", "123456789012345678901", "123456789012345678.90", false},  // the 21st digit is ignored
      {"C", "1.5", "-x.", "1.50", false},                                  // no sign key without N
      {"CN", "5", "-", "5.00", true},
      {"CN", "5", "--", "5.00", false},
      {"CN", "0", "-", "0.00", false},  // a zero amount has no sign
      {"CN", "12.5", "-C", "0.00", false},
      {"CN", "12.5", "-c", "0.00", false},
      {"F", "0", "1.2.3", "1.23", false},
      {"F", "", "..", "0.", false},
      {"F", "5", "\b", "0", false},
      {"F", "0", "\b", "", false},
      {"F", "12", "C", "0", false},
      {"F", "0", "c5", "5", false},
      {"F", "3", "-x", "3", false},
      {"F", "", "1234567890123456789012345", "123456789012345678901", false},
  };
  TNumPromptForm window;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.def + " typed " + r.typed);
    ask_number(window, r.type, r.def);
    type(window, r.typed);
    EXPECT_EQ(window.DisplayText(), r.display);
    EXPECT_EQ(!window.minuslbl->isHidden(), r.minus);
  }
}

TEST_F(PromptWindows, NumericKeypadButtonsTypeTheirCaptions) {
  TNumPromptForm window;
  answers got(window);
  ask_number(window, "CN", "");
  for (const int digit : {1, 2, 3}) window.SpeedButton[digit]->click();
  EXPECT_EQ(window.DisplayText(), "1.23");
  window.SpeedButtondot->click();
  EXPECT_FALSE(window.minuslbl->isHidden());
  window.OkBtn->click();
  EXPECT_EQ(got.got, lines({"", "tok=-1.23\r\n"}));

  ask_number(window, "CN", "4");
  window.SpeedButtondot->click();
  window.SpeedButtonC->click();
  EXPECT_EQ(window.DisplayText(), "0.00");
  EXPECT_TRUE(window.minuslbl->isHidden());

  ask_number(window, "F", "");
  window.SpeedButton[4]->click();
  window.SpeedButtondot->click();
  window.SpeedButton[0]->click();
  window.SpeedButton[5]->click();
  EXPECT_EQ(window.DisplayText(), "4.05");
}

TEST_F(PromptWindows, NumericPromptAnswersOnceWithTheButtonsAndKeys) {
  struct row {
    const char *name, *type, *def, *typed;
    std::function<void(TNumPromptForm &)> act;
    const char *line;
  };
  const auto ok = [](TNumPromptForm &w) { w.OkBtn->click(); };
  const row rows[] = {
      {"OK", "F", "12", "", ok, "tok=12\r\n"},
      {"trailing point", "F", "", "5.", ok, "tok=5\r\n"},
      {"empty", "F", "0", "", ok, "tok=\r\n"},
      {"currency", "C", "12.5", "", ok, "tok=12.50\r\n"},
      {"negative", "CN", "", "123-", ok, "tok=-1.23\r\n"},
      {"Enter", "F", "7", "", [](TNumPromptForm &w) { type(w, "\r"); }, "tok=7\r\n"},
      {"Cancel", "F", "7", "", [](TNumPromptForm &w) { w.CancelBtn->click(); }, "tok~\r\n"},
      {"Esc", "F", "7", "", [](TNumPromptForm &w) { type(w, "\x1b"); }, "tok~\r\n"},
      {"second button", "F", "7", "", [](TNumPromptForm &w) { w.secondbtn->click(); }, "tok#\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    TNumPromptForm window;
    answers got(window);
    ask_number(window, r.type, r.def);
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.secondbtn->text(), "Other");
    type(window, r.typed);
    r.act(window);
    EXPECT_EQ(got.got, lines({"", r.line}));
    EXPECT_FALSE(window.isVisible());
    window.OkBtn->click();
    window.secondbtn->click();
    EXPECT_EQ(got.got.size(), 2U) << "only the first answer counts";
  }
}

TEST_F(PromptWindows, NotificationAnswersWithItsButtonsAndKeys) {
  struct row {
    const char *name, *token;
    std::function<void(Tnotifyform &)> act;
    lines want;
  };
  const auto ok = [](Tnotifyform &w) { w.OkBtn->click(); };
  const row rows[] = {
      {"OK", "tok", ok, {"", "tok+\r\n"}},
      {"OK without a token", "", ok, {""}},
      {"Enter", "tok", [](Tnotifyform &w) { type(w, "\r"); }, {"", "tok+\r\n"}},
      {"Esc", "tok", [](Tnotifyform &w) { type(w, "\x1b"); }, {"", "tok+\r\n"}},
      {"second", "tok", [](Tnotifyform &w) { w.SecondBtn->click(); }, {"", "tok~\r\n"}},
      {"second without a token", "", [](Tnotifyform &w) { w.SecondBtn->click(); }, {"", "~\r\n"}},
      {"third", "tok", [](Tnotifyform &w) { w.ThirdBtn->click(); }, {"", "tok#\r\n"}},
      {"third without a token", "", [](Tnotifyform &w) { w.ThirdBtn->click(); }, {"", "#\r\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    Tnotifyform window;
    answers got(window);
    notify(window, r.token, "", "");
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.PromptLbl->text(), "Printer");
    EXPECT_EQ(window.SecondBtn->text(), "Later");
    EXPECT_EQ(window.ThirdBtn->text(), "Never");
    r.act(window);
    EXPECT_EQ(got.got, r.want);
    EXPECT_FALSE(window.isVisible());
  }

  // The extra buttons show only with a caption; a hidden one answers nothing.
  Tnotifyform window;
  answers got(window);
  window.show_msg("Notice", "N", "Hello", "", "tok", "", "", "", "", "", false);
  EXPECT_TRUE(window.SecondBtn->isHidden());
  EXPECT_TRUE(window.ThirdBtn->isHidden());
  window.SecondBtn->click();
  window.ThirdBtn->click();
  EXPECT_TRUE(got.got.empty());
}

TEST_F(PromptWindows, NotificationOkTextAndTimeOutDecideWhetherOkShows) {
  struct row {
    const char *def, *oktext;
    bool ok_shown;
    const char *caption;
  };
  const row rows[] = {
      {"1", "-", false, "-"}, {"", "-", true, "-"},   {"abc", "-", true, "-"},
      {"0", "-", true, "-"},  {"-4", "-", true, "-"}, {"1", "", true, "OK"},
  };
  Tnotifyform window;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.def) + " " + r.oktext);
    notify(window, "tok", r.def, r.oktext, true);
    EXPECT_EQ(!window.OkBtn->isHidden(), r.ok_shown);
    EXPECT_EQ(window.OkBtn->text(), r.caption);
    EXPECT_EQ(window.Timer1->interval(), std::string(r.def) == "1" ? 1000 : 0);
  }
}

TEST_F(PromptWindows, NotificationTimesOutWithItsMark) {
  Tnotifyform window;
  answers got(window);
  QElapsedTimer since;
  since.start();
  notify(window, "tok", "1", "-");
  EXPECT_TRUE(window.OkBtn->isHidden());
  ASSERT_TRUE(pumped_until([&] { return got.got.size() == 2; })) << "no time-out within 10 s";
  EXPECT_GE(since.elapsed(), 900);
  EXPECT_EQ(got.got, lines({"", "tok@\r\n"}));
  EXPECT_FALSE(window.isVisible());
}

TEST_F(PromptWindows, NotificationTimeOutCountsOnlyWhileShown) {
  Tnotifyform window;
  answers got(window);
  notify(window, "", "1", "", true);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.Timer1->isActive());
  window.show();  // as the main window brings held-back windows back
  EXPECT_TRUE(window.Timer1->isActive());
  window.hide();
  EXPECT_FALSE(window.Timer1->isActive());
  window.show();
  ASSERT_TRUE(pumped_until([&] { return got.got.size() == 2; })) << "no time-out within 10 s";
  EXPECT_EQ(got.got, lines({"", "@\r\n"}));
}

TEST_F(PromptWindows, SuppressedWindowsAreFilledButNotShown) {
  TPromptForm prompt;
  TNumPromptForm number;
  Tnotifyform notice;
  answers prompt_got(prompt);
  answers number_got(number);
  ask_text(prompt, "S", "held", true);
  ask_number(number, "F", "42", true);
  notify(notice, "tok", "", "", true);
  for (QWidget *window : std::initializer_list<QWidget *>{&prompt, &number, &notice}) {
    EXPECT_FALSE(window->isVisible()) << window->windowTitle().toStdString();
  }
  EXPECT_EQ(prompt.windowTitle(), "Name");
  EXPECT_EQ(prompt.FieldEdit->text(), "held");
  EXPECT_EQ(number.DisplayText(), "42");
  EXPECT_EQ(notice.FieldMemo->toPlainText(), "Paper is low");

  // Shown later, they take the operator's answer.
  prompt.show();
  number.show();
  prompt.OkBtn->click();
  type(number, "\r");
  EXPECT_EQ(prompt_got.got, lines({"", "tok=held\r\n"}));
  EXPECT_EQ(number_got.got, lines({"", "tok=42\r\n"}));
}

TEST_F(PromptWindows, TwoBackslashesBreakTheMessageAndTheWindowGrowsOneLine) {
  for (const message_window &kind : kMessageWindows) {
    SCOPED_TRACE(kind.name);
    const std::unique_ptr<popup_window> window = kind.make();
    kind.fill(*window, QStringLiteral("one two"));
    const int one_line = window->height();
    kind.fill(*window, kTwoLines);
    EXPECT_EQ(window->FieldMemo->toPlainText(), "one\ntwo");
    EXPECT_EQ(window->FieldMemo->document()->blockCount(), 2);
    EXPECT_EQ(window->height() - one_line, QFontMetrics(window->FieldMemo->font()).height());
    kind.fill(*window, QStringLiteral("one two"));
    EXPECT_EQ(window->height(), one_line) << "and shrinks back";
  }
}

TEST_F(PromptWindows, LongMessagesWrapToFitAndStayOnTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  for (const message_window &kind : kMessageWindows) {
    SCOPED_TRACE(kind.name);
    // The first request of a new window: the panel fits the lines the memo shows once on the screen.
    const std::unique_ptr<popup_window> window = kind.make();
    kind.fill(*window, QString("word ").repeated(30));
    ASSERT_TRUE(pumped_until([&] { return window->windowHandle()->isExposed(); }));
    hosttest::pump_events(50);
    int shown = 0;
    for (QTextBlock block = window->FieldMemo->document()->begin(); block.isValid(); block = block.next()) {
      shown += block.layout()->lineCount();
    }
    EXPECT_GE(shown, 3);
    EXPECT_EQ(window->Panel1->height(),
              (shown + kind.spare_lines) * QFontMetrics(window->FieldMemo->font()).height() + kind.margin);

    kind.fill(*window, QString("line\\\\").repeated(200));
    EXPECT_LE(window->frameGeometry().height(), screen.height());
    EXPECT_TRUE(screen.contains(window->frameGeometry().center()));
  }
}

// The window as it shows on the screen: where the position switches put it
// (else centred), in the colour of the colour switch.
TEST_F(PromptWindows, ScreenshotShowsTheWindowWhereTheSwitchesSay) {
  struct row {
    QStringList switches;
    QColor colour;
    std::optional<QPoint> top_left;  // else centred
    std::function<std::unique_ptr<popup_window>()> open;
  };
  const row rows[] = {
      {{"-X=25", "-Y=50", "-C=255"},
       Qt::red,
       QPoint(256, 384),
       [] {
         auto window = std::make_unique<TPromptForm>();
         ask_text(*window, "S", "");
         return window;
       }},
      {{"-X=25", "-C=65280"},
       Qt::green,
       std::nullopt,
       [] {
         auto window = std::make_unique<TNumPromptForm>();
         ask_number(*window, "F", "");
         return window;
       }},
      {{"-C=16711680", "-B=N"},
       Qt::blue,
       std::nullopt,
       [] {
         auto window = std::make_unique<Tnotifyform>();
         notify(*window, "tok", "", "");
         return window;
       }},
  };
  QScreen &screen = *QGuiApplication::primaryScreen();
  for (const row &r : rows) {
    SCOPED_TRACE(r.switches.join(' ').toStdString());
    global_init(r.switches);
    const std::unique_ptr<popup_window> window = r.open();
    const QRect frame = window->frameGeometry();
    if (r.top_left) {
      EXPECT_EQ(frame.topLeft(), *r.top_left);
    } else {
      EXPECT_LE((frame.center() - screen.geometry().center()).manhattanLength(), 2);
    }
    const QPoint inside = window->mapToGlobal(QPoint(2, 2));
    const QPoint outside = frame.topLeft() - QPoint(2, 2);
    QImage shot;
    const bool painted = pumped_until(
        [&] {
          shot = screen.grabWindow(0).toImage();
          return shot.pixelColor(inside) == r.colour;
        },
        5s);
    EXPECT_TRUE(painted) << "pixel inside the window: " << shot.pixelColor(inside).name().toStdString();
    EXPECT_NE(shot.pixelColor(outside), r.colour);
  }
}

// Random arguments and keys: nothing breaks, every answer is one line that
// begins with the token, a window answers once per request, the display
// stays within its length, and a plain request afterwards answers properly.
TEST_F(PromptWindows, RandomRequestsAndKeysLeaveTheWindowsWorking) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const QString alphabet = QStringLiteral("0123456789.-+CcNnSsIiFfPVx\\|~#@= \t\r\n\x01\x7f\u00e9\u20ac");
  const auto any_text = [&] {
    QString text;
    const int size = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < size; ++i) text += alphabet[std::uniform_int_distribution<int>(0, alphabet.size() - 1)(random)];
    if (random() % 8 == 0) text = QString("\\\\x").repeated(static_cast<int>(random() % 60));
    return text;
  };
  // The operator reaches a window only while it shows.
  const auto type_randomly = [&](QWidget &window) {
    for (int n = random() % 6; n > 0 && window.isVisible(); --n) {
      type(window, QString(alphabet[random() % alphabet.size()]) + (random() % 9 == 0 ? "\b" : ""));
    }
  };
  const auto click_one = [&](std::initializer_list<QPushButton *> buttons) {
    QPushButton *button = *(buttons.begin() + random() % buttons.size());
    if (random() % 3 == 0 && button->isVisible()) button->click();
  };
  const auto check = [](const lines &got, const QString &token, int most_lines) {
    int answers = 0;
    for (const QByteArray &line : got) {
      if (line.isEmpty()) continue;
      ++answers;
      EXPECT_TRUE(line.startsWith(token.toLocal8Bit()) && line.endsWith("\r\n")) << line.toStdString();
    }
    EXPECT_LE(answers, most_lines);
  };

  TPromptForm prompt;
  TNumPromptForm number;
  Tnotifyform notice;
  answers prompt_got(prompt);
  answers number_got(number);
  answers notice_got(notice);
  for (int round = 0; round < 150; ++round) {
    for (answers *got : {&prompt_got, &number_got, &notice_got}) got->got.clear();
    const QString token = any_text();
    prompt.get_input(any_text(), any_text(), any_text(), any_text(), token, any_text(), any_text(), random() % 2,
                     any_text(), any_text(), any_text());
    type_randomly(prompt);
    click_one({prompt.OkBtn, prompt.BitBtn2, prompt.ThirdBtn});
    number.get_input(any_text(), any_text(), any_text(), any_text(), token, any_text(), any_text(), random() % 2,
                     any_text(), any_text(), any_text());
    type_randomly(number);
    click_one({number.OkBtn, number.CancelBtn, number.secondbtn, number.SpeedButtondot, number.SpeedButtonC,
               number.SpeedButton[random() % 10]});
    EXPECT_LE(number.DisplayText().size(), TNumPromptForm::kDisplayLength);
    const QString timeout = random() % 4 == 0 ? QString() : any_text();
    notice.show_msg(any_text(), any_text(), any_text(), any_text(), token, any_text(), timeout, any_text(), any_text(),
                    any_text(), random() % 2);
    type_randomly(notice);
    click_one({notice.OkBtn, notice.SecondBtn, notice.ThirdBtn});
    QCoreApplication::processEvents();
    check(prompt_got.got, token, 1);
    check(number_got.got, token, 1);
    check(notice_got.got, token, 1);
    for (QWidget *window : std::initializer_list<QWidget *>{&prompt, &number, &notice}) window->hide();
    if (HasFailure()) break;
  }

  for (answers *got : {&prompt_got, &number_got, &notice_got}) got->got.clear();
  // Each was hidden a moment ago: it shows once the hide has reached the
  // X server.
  const auto shown = [](QWidget &window) { return hosttest::pumped_until([&] { return window.isVisible(); }); };
  ask_text(prompt, "SV", "");
  ASSERT_TRUE(shown(prompt));
  type(prompt, "12\r");
  ask_number(number, "C", "");
  ASSERT_TRUE(shown(number));
  type(number, "12\r");
  notify(notice, "tok", "", "");
  ASSERT_TRUE(shown(notice));
  type(notice, "\r");
  EXPECT_EQ(prompt_got.got, lines({"", "tok=12\r\n"}));
  EXPECT_EQ(number_got.got, lines({"", "tok=0.12\r\n"}));
  EXPECT_EQ(notice_got.got, lines({"", "tok+\r\n"}));
}

}  // namespace
