// The engine's window commands with the real engine, on a private X server
// with a window manager: a prompt that an event trigger's window-command
// block opens is typed into with XTest and answered; the answer goes back
// to the engine, whose host-input trigger prints its block. Also the
// printer time-out command and the addresses the engine asks to open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QUrl>
#include <QWindow>
#include <optional>
#include <random>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/trigger_file.h"
#include "documented_block.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "event_loop.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "imagebuild/imagebuild.h"
#include "page_reader.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "terminal_test.h"
#include "url_catcher.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

namespace tf = trigger_file;
using namespace std::chrono_literals;
using hosttest::pumped_until;

TEST(WindowCommands, FieldsOfACommand) {
  struct row {
    QString text;
    std::optional<QStringList> fields;  // f1 to f11
  };
  const auto with = [&](const QStringList &first) {
    QStringList fields = first;
    while (fields.size() < 11) fields << QString();
    return std::optional<QStringList>(fields);
  };
  const row rows[] = {
      {"??S|Name|tok\r\n", with({"S", "Name", "tok"})},     // the line end goes before the split
      {"??S|Name|tok|\x01\x1f", with({"S", "Name", "tok"})},
      {"??", with({})},
      {"??|x", with({"", "x"})},
      {"??N|a|b|c|d|e|f|g|h|i|j|k|l", with({"N", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})},  // 11 fields kept
      {"??S||||||||||", with({"S"})},
      {"??N|x\r\ny", with({"N", "x\r\ny"})},  // only trailing control codes go
      {"http://??", std::nullopt},
      {"S|Name", std::nullopt},
      {"?S|Name", std::nullopt},
      {"", std::nullopt},
  };
  for (const row &r : rows) {
    const std::optional<window_fields> f = parse_window_command(r.text);
    ASSERT_EQ(f.has_value(), r.fields.has_value()) << r.text.toStdString();
    if (!f) continue;
    const QStringList got{f->type, f->title,  f->token,  f->shortprompt, f->prompt,   f->range,
                          f->def,  f->second, f->third, f->oktext,      f->fieldname};
    EXPECT_EQ(got.join('|').toStdString(), r.fields->join('|').toStdString()) << r.text.toStdString();
  }

  const std::pair<QString, int> timeouts[] = {{"1", 1000}, {"60", 60000}, {"61", 500}, {"0", 500},
                                              {"-5", 500}, {"x", 500},    {"", 500},   {"5s", 500}};
  for (const auto &[seconds, ms] : timeouts) EXPECT_EQ(printer_timeout_ms(seconds), ms) << seconds.toStdString();
  EXPECT_EQ(next_field("a|b|c"), "a");
  EXPECT_EQ(next_field("abc"), "abc");
}

class OperatorWindows : public hosttest::terminal_test {
 protected:
  static QApplication &prepared_application() {
    global_init({});
    EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
    QApplication &app = hosttest::ensure_gui_application();
    EXPECT_TRUE(hosttest::start_window_manager()) << "openbox is needed for the window tests";
    return app;
  }

  void SetUp() override {
    hosttest::write_engine_config(box_.data_dir(), {
        {"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"ASK", {tf::after_block(1)}),
                                   tf::with_kind(tknimbrel, 2, u"tok=Bob", {tf::after_block(2)}),
                                   tf::with_kind(tkevent, 3, u"TYPE", {tf::after_block(3)})})},
        {"/data.rfs", config_files::data_file({{1, "??S|Name|tok|Your name|Type your name\r\n", "", boDataKindHostWindow},
                                               {2, "[HELLO BOB]"},
                                               {3, "Hello, World 42!", "", boDataKindKeyboard}})},
    });
    ASSERT_NO_FATAL_FAILURE(start_terminal());
  }

  // Whether the window is shown and holds the X server's keyboard focus,
  // so that typed keys reach it.
  // A loaded window manager may keep the focus where it was: the operator
  // then picks the window.
  static bool typing_goes_to(QWidget &window, hosttest::x_input &keyboard) {
    const auto focused = [&] { return window.isVisible() && keyboard.focus() == window.winId(); };
    if (!pumped_until(focused, std::chrono::seconds(2)) && window.isVisible()) keyboard.give_focus(window.winId());
    return pumped_until(focused);
  }

  // Where the keyboard is and which windows show, for a failed wait.
  static std::string focus_report(hosttest::x_input &keyboard) {
    std::string report = "X focus " + std::to_string(keyboard.focus()) + "; active " +
                         (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className()
                                                       : std::string("none")) +
                         "; modal " + (QApplication::activeModalWidget() ? "yes" : "no") + "; shown:";
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible())
        report += std::string(" ") + w->metaObject()->className() + " '" + w->windowTitle().toStdString() + "' " +
                  std::to_string(w->winId());
    return report;
  }

  // The window shown with the X focus, as the POS's: the engine's keyboard
  // block raised by an event is typed into it whole.
  bool engine_types_into(QLineEdit &pos) {
    pos.show();
    pos.activateWindow();
    hosttest::x_input keyboard;
    if (!typing_goes_to(pos, keyboard)) return false;
    send_event("EVENT:TYPE");
    return pumped_until([&] { return pos.text() == "Hello, World 42!"; });
  }

  bool logged(const QString &text) const {
    for (const sys_log_row &row : log_.rows())
      if (row.msg == text) return true;
    return false;
  }

  QApplication &app_ = prepared_application();
};

TEST_F(OperatorWindows, APromptFromATriggerIsTypedIntoAndItsAnswerTriggersTheEngine) {
  send_event("EVENT:ASK");
  TPromptForm &prompt = main_->prompt_window();
  hosttest::x_input keyboard;
  ASSERT_TRUE(typing_goes_to(prompt, keyboard));
  EXPECT_EQ(prompt.windowTitle(), "Name");
  EXPECT_EQ(main_->active_window(), &prompt);
  EXPECT_TRUE(logged("Input Form S suppress=0"));
  ASSERT_TRUE(keyboard.type_text("Bob\n"));
  EXPECT_TRUE(printed("[HELLO BOB]"));
  EXPECT_TRUE(pumped_until([&] { return !prompt.isVisible(); }));
}

// A keyboard block of the engine is typed, through XTest, into the window
// that has the focus: the POS's.
TEST_F(OperatorWindows, KeysFromTheEngineAreTypedIntoThePos) {
  QLineEdit pos;
  pos.setWindowTitle("POS Till");
  EXPECT_TRUE(engine_types_into(pos)) << pos.text().toStdString();
}

// A window command that comes while the engine's keys are still being typed
// fills its window but holds it back until the typing and the delay after
// it are over, so no key lands in the prompt.
TEST_F(OperatorWindows, AWindowCommandRightAfterTypedKeysWaitsForThem) {
  main_->settings().kbdformdelay = 1500;  // a delay no loaded machine outruns
  main_->setup_ports();
  QLineEdit pos;
  ASSERT_TRUE(engine_types_into(pos)) << pos.text().toStdString();
  ASSERT_TRUE(main_->messages().handle_ui_command("??S|Name|tok|Your name|Type your name"));
  TPromptForm &prompt = main_->prompt_window();
  EXPECT_FALSE(prompt.isVisible());
  EXPECT_TRUE(pumped_until([&] { return logged("Input Form S suppress=1"); }));
  EXPECT_TRUE(pumped_until([&] { return prompt.isVisible(); }));
  EXPECT_EQ(main_->active_window(), &prompt);
  EXPECT_FALSE(main_->windows_suppressed());
}

// Random window commands (types, fields of every length, stray bars,
// backslashes and control codes), each in its own turn of the event loop as
// the engine's messages come, then the prompt still takes an answer that
// reaches the engine.
TEST_F(OperatorWindows, RandomWindowCommandsLeaveTheWindowsWorking) {
  emit main_->engine()->alert_image("promo", "{red}", hosttest::bitmap_file({40, 30}, Qt::red));
  const QStringList types = {"S", "SN", "SP", "SI", "SV", "C", "CN", "CI", "F", "FI", "N", "A", "B", "Q", "", "TIMEOUT"};
  const QStringList pieces = {"", "tok", "promo", "0", "5", "-", "12.5", "-3", "\\\\", "|", "\r\n", "x", "OK",
                              QString(300, 'w'), QString::fromUtf8("Café"), QString(QChar(0x01)), "1e9", "."};
  std::mt19937 random(1215);
  const auto pick = [&](const QStringList &from) { return from[static_cast<qsizetype>(random() % from.size())]; };
  for (int i = 0; i < 400; ++i) {
    QString text = "??" + pick(types);
    for (int f = static_cast<int>(random() % 13); f > 0; --f) text += "|" + pick(pieces) + pick(pieces);
    main_->messages().handle_ui_command(text);
    hosttest::pump_events(5);
  }
  ASSERT_TRUE(main_->messages().handle_ui_command("??S|Name|tok|Your name|Type your name"));
  hosttest::x_input keyboard;
  ASSERT_TRUE(typing_goes_to(main_->prompt_window(), keyboard)) << focus_report(keyboard);
  ASSERT_TRUE(keyboard.type_text("Bob\n"));
  EXPECT_TRUE(printed("[HELLO BOB]")) << focus_report(keyboard);
}

// A prompt shown, hidden and shown again before the window manager took
// it in: the manager may drop the last request to map it, and the prompt
// still comes up.
TEST_F(OperatorWindows, APromptShownAgainBeforeTheWindowManagerAnsweredComesUp) {
  TPromptForm &prompt = main_->prompt_window();
  host_messages &ui = main_->messages();
  const auto on_screen = [&] { return prompt.windowHandle() != nullptr && prompt.windowHandle()->isExposed(); };
  for (int round = 0; round < 20; ++round) {
    // In one turn of the event loop: the manager hears of all three at once.
    ui.handle_ui_command("??S|Name|tok|Your name|Type your name");
    ui.handle_ui_command("??N|Note|tok|Heads up");
    ui.handle_ui_command("??S|Name|tok|Your name|Type your name");
    ASSERT_TRUE(pumped_until(on_screen)) << "round " << round;
    ui.handle_ui_command("??N|Note|tok|Heads up");
    ASSERT_TRUE(pumped_until([&] { return !on_screen(); })) << "round " << round;
  }
}

TEST_F(OperatorWindows, TypeLettersAndThePrinterTimeOut) {
  host_messages &ui = main_->messages();
  struct row {
    QString text;
    bool handled, hides;
  };
  const row rows[] = {
      {"??TIMEOUT|61", true, false},
      {"??TIMEOUT|60\r\n", true, false},
      {"??Q|Quiz|tok", false, true},  // a letter without a window: hidden, logged, not handled
      {"??|x|tok", false, true},
      {"??N|Note|tok|Heads up|Read this\\\\twice|||||-|", true, true},
      {"??C|Amount|amt|Pay|How much||12.5|Other||OK|Money", true, true},
      {"??A|Alert|nobody", true, true},  // no alert window of that token: nothing shown
      {"plain keys", false, false},
  };
  for (const row &r : rows) {
    main_->show();
    EXPECT_EQ(ui.handle_ui_command(r.text), r.handled) << r.text.toStdString();
    // The windows are made once the engine's call has returned.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(main_->isHidden(), r.hides) << r.text.toStdString();
  }
  EXPECT_EQ(main_->ports().winprn_timeout(), 60000);
  EXPECT_TRUE(logged("Input Form Q suppress=0"));
  EXPECT_TRUE(logged("Input Form ? suppress=0"));
  EXPECT_TRUE(main_->num_prompt_window().isVisible());
  EXPECT_FALSE(main_->notify_window().isVisible());  // the amount's prompt hid it
  EXPECT_EQ(main_->active_window(), &main_->num_prompt_window());

  // An alert the engine gave a picture is shown again by "A", titled.
  emit main_->engine()->alert_image("promo", "{red}", hosttest::bitmap_file({40, 30}, Qt::red));
  ASSERT_NE(main_->alert_window("promo"), nullptr);
  EXPECT_TRUE(ui.handle_ui_command("??A|Offer|promo"));
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(main_->alert_window("promo")->isVisible());
  EXPECT_EQ(main_->alert_window("promo")->windowTitle(), "Offer");
  EXPECT_EQ(main_->active_window(), &main_->num_prompt_window());  // an alert is no pop-up to restore
}

// The window command the docs give as their example, run as a reader
// would: a host-window block of the real engine shows it, each documented
// answer comes from the buttons the docs name, and the engine's host-input
// trigger for that answer prints its block.
class DocumentedWindowCommand : public OperatorWindows {
 protected:
  struct answer_row {
    QStringList presses;  // the buttons' captions, in order
    QString answer;
  };

  void SetUp() override {
    const QStringList command = hosttest::documented_block(CONFIGURATION_DOC, "**Example window command**");
    ASSERT_EQ(command.size(), 1) << "one command after **Example window command** in " << CONFIGURATION_DOC;
    for (const QString &line : hosttest::documented_block(CONFIGURATION_DOC, "**Its answers**")) {
      const QStringList columns = line.split(QRegularExpression(" {2,}"));
      ASSERT_EQ(columns.size(), 2) << line.toStdString();
      answers_.push_back({columns[0].split(" then "), columns[1]});
    }
    ASSERT_GE(answers_.size(), 2u) << "answers after **Its answers** in " << CONFIGURATION_DOC;
    std::vector<tf::Trigger> triggers{tf::with_kind(tkevent, 1, u"REFUND", {tf::after_block(1)})};
    std::vector<config_files::Block> blocks{{1, (command.front() + "\r\n").toStdString(), "", boDataKindHostWindow}};
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      const auto id = static_cast<uint16_t>(i + 2);
      triggers.push_back(tf::with_kind(tknimbrel, id, answers_[i].answer.toStdU16String(), {tf::after_block(id)}));
      blocks.push_back({id, answer_printed(i)});
    }
    hosttest::write_engine_config(box_.data_dir(),
                                  {{"/trigger.rfs", tf::file(triggers)}, {"/data.rfs", config_files::data_file(blocks)}});
    ASSERT_NO_FATAL_FAILURE(start_terminal());
  }

  static std::string answer_printed(std::size_t row) { return "[ANSWER " + std::to_string(row) + "]"; }

  std::vector<answer_row> answers_;
};

TEST_F(DocumentedWindowCommand, EveryDocumentedAnswerReachesTheEngine) {
  TNumPromptForm &prompt = main_->num_prompt_window();
  QByteArray answered;
  QObject::connect(&prompt, &TNumPromptForm::formdata, [&](const QByteArray &line) {
    if (!line.isEmpty()) answered = line;
  });
  for (std::size_t i = 0; i < answers_.size(); ++i) {
    const answer_row &row = answers_[i];
    SCOPED_TRACE(row.presses.join(" then ").toStdString() + " -> " + row.answer.toStdString());
    prompt.hide();
    send_event("EVENT:REFUND");
    ASSERT_TRUE(pumped_until([&] { return prompt.isVisible(); }));
    for (const QString &caption : row.presses) {
      QPushButton *pressed = nullptr;
      for (QPushButton *button : prompt.findChildren<QPushButton *>()) {
        if (button->isVisible() && button->text() == caption) pressed = button;
      }
      ASSERT_NE(pressed, nullptr) << "no button " << caption.toStdString();
      pressed->click();
    }
    EXPECT_EQ(answered, (row.answer + "\r\n").toLocal8Bit());
    EXPECT_TRUE(printed(answer_printed(i)));
  }
}

TEST_F(OperatorWindows, OnlyHttpAndHttpsAddressesAreOpened) {
  hosttest::url_catcher catcher;
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  host_messages &ui = main_->messages();
  EXPECT_FALSE(ui.handle_ui_command("https://example.com/offer?id=7"));
  EXPECT_FALSE(ui.handle_ui_command("http://example.com/" + QString(2000, 'a')));
  EXPECT_FALSE(ui.handle_ui_command("http://exa mple.com/"));
  EXPECT_FALSE(ui.handle_ui_command("ftp://example.com/"));  // not an address
  // The site controller's name becomes its address once the engine has
  // sent it a datagram.
  main_->engine()->host_netsend(slave_host::kSiteControllerPort, 0, text_to_ip("10.1.2.3"), nullptr, 0);
  EXPECT_FALSE(ui.handle_ui_command("http://sitecontroller/status"));
  QDesktopServices::unsetUrlHandler("http");
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl("https://example.com/offer?id=7"),
                                         QUrl("http://example.com/" + QString(980, 'a')),
                                         QUrl("http://10.1.2.3/status")}));
  EXPECT_TRUE(logged("Address not opened: http://exa mple.com/"));
}

}  // namespace
