// The settings dialog on a private X server: what it takes back from its
// controls (fall-backs, limits, printers that share the POS port), OK and
// Cancel, keys typed into its edits, the binding's subnet mask, the test
// print through a private print server read back by zbar, the whole
// sequence from the main window's menu through the real settings files,
// and every page drawn whole at its default size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "cups_server.h"
#include "engine_fixture.h"
#include "event_loop.h"
#include "held_port.h"
#include "host/ports/fileunit.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "host/render/renderer.h"
#include "host/windows/settingsfrm.h"
#include "host/windows/usock.h"
#include "loopback_block.h"
#include "page_reader.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pumped_until;

QApplication &window_application() {
  global_init({});
  EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
  QApplication &app = hosttest::ensure_gui_application();
  EXPECT_TRUE(hosttest::start_window_manager()) << "openbox is needed for the window tests";
  return app;
}

QAction *menu_item(QMenu &menu, const QString &text) {
  for (QAction *action : menu.actions()) {
    if (action->text() == text) return action;
    if (action->menu() != nullptr) {
      if (QAction *found = menu_item(*action->menu(), text)) return found;
    }
  }
  return nullptr;
}

struct shown_message {
  QString text;
  Tsettings::message_style style;
};

class SettingsDialog : public ::testing::Test {
 protected:
  SettingsDialog() {
    dialog_.set_message_presenter(
        [this](const QString &text, Tsettings::message_style style) { shown_.push_back({text, style}); });
    dialog_.set_queue_source([this] { return queues_; });
    dialog_.set_pos_port_name([this] { return pos_port_; });
  }

  host_settings stored() const { return load_settings(settings_paths::defaults()); }

  // Fills the dialog and waits for its printer lists.
  void fill(const host_settings &settings) {
    dialog_.fill(settings, {"POS - Sale", "POS - Refund"});
    ASSERT_TRUE(pumped_until([&] { return dialog_.printers_listed(); }));
  }

  template <typename Widget>
  Widget &control(const char *name) {
    auto *widget = dialog_.findChild<Widget *>(name);
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  QLineEdit &edit(const char *name) { return control<QLineEdit>(name); }
  QComboBox &box(const char *name) { return control<QComboBox>(name); }
  QAbstractButton &button(const char *name) { return control<QAbstractButton>(name); }

  QStringList shown_texts() const {
    QStringList texts;
    for (const shown_message &message : shown_) texts << message.text;
    return texts;
  }

  hosttest::sandbox box_;
  QApplication &app_ = window_application();
  std::vector<platform::print_queue> queues_;
  QString pos_port_;
  std::vector<shown_message> shown_;
  Tsettings dialog_;
};

// One number the dialog takes back: the stored value it starts from, what
// the operator puts in a control (nothing when "control" is null) and what
// is taken back.
struct number_row {
  const char *what;
  std::function<void(host_settings &)> stored;
  const char *control;
  QString text;
  qint32 host_settings::*field;
  qint32 expected;
};

TEST_F(SettingsDialog, NumbersFallBackAndAreLimited) {
  const auto keep = [](host_settings &) {};
  const number_row rows[] = {
      {"a port of its own is kept", [](host_settings &s) { s.POS_port = 2000; }, nullptr, "",
       &host_settings::POS_port, 2000},
      {"12345 stays", [](host_settings &s) { s.POS_port = 12345; }, nullptr, "", &host_settings::POS_port, 12345},
      {"min length below", keep, "minlenedit", "2", &host_settings::kbd_min_len, 4},
      {"min length above", keep, "minlenedit", "30", &host_settings::kbd_min_len, 20},
      {"min length inside", keep, "minlenedit", "12", &host_settings::kbd_min_len, 12},
      {"min length empty", keep, "minlenedit", "", &host_settings::kbd_min_len, 5},
      {"capture below", keep, "CaptureTimeEdit", "5", &host_settings::capture_time, 10},
      {"capture above", keep, "CaptureTimeEdit", "250", &host_settings::capture_time, 200},
      {"capture inside", keep, "CaptureTimeEdit", "150", &host_settings::capture_time, 150},
      {"capture empty", keep, "CaptureTimeEdit", "", &host_settings::capture_time, 30},
      {"capture too long for a number", keep, "CaptureTimeEdit", "99999999999", &host_settings::capture_time, 30},
      {"printer port empty", keep, "PrnPort", "", &host_settings::PRNOutputPort, 1},
      {"printer port", keep, "PrnPort", "3", &host_settings::PRNOutputPort, 3},
      {"web port empty", keep, "WebPortEdit", "", &host_settings::scweb_port, 0},
      {"web port", keep, "WebPortEdit", "8080", &host_settings::scweb_port, 8080},
      {"internal port empty", keep, "ScnIntPortEdit", "", &host_settings::scanIntPort, 57},
      {"internal port pasted text", keep, "ScnIntPortEdit", "COM9", &host_settings::scanIntPort, 57},
      {"internal port", keep, "ScnIntPortEdit", "12", &host_settings::scanIntPort, 12},
      {"baud not listed", [](host_settings &s) { s.PRNOutputBaud = 4800; }, nullptr, "",
       &host_settings::PRNOutputBaud, 19200},
      {"baud listed", [](host_settings &s) { s.PRNOutputBaud = 57600; }, nullptr, "",
       &host_settings::PRNOutputBaud, 57600},
      {"two stop bits", [](host_settings &s) { s.PRNOutputStop = 2; }, nullptr, "", &host_settings::PRNOutputStop, 2},
      {"stop bits not listed", [](host_settings &s) { s.PRNOutputStop = 5; }, nullptr, "",
       &host_settings::PRNOutputStop, 1},
      {"form delay 99 shows 50", [](host_settings &s) { s.kbdformdelay = 99; }, nullptr, "",
       &host_settings::kbdformdelay, 50},
      {"form delay 500", [](host_settings &s) { s.kbdformdelay = 500; }, nullptr, "", &host_settings::kbdformdelay, 500},
      {"form delay past the list", [](host_settings &s) { s.kbdformdelay = 5000; }, nullptr, "",
       &host_settings::kbdformdelay, 500},
      {"form delay below", [](host_settings &s) { s.kbdformdelay = -70; }, nullptr, "", &host_settings::kbdformdelay, 0},
      {"no scanner port", [](host_settings &s) { s.scanport = 0; }, nullptr, "", &host_settings::scanport, 0},
      {"scanner port", [](host_settings &s) { s.scanport = 7; }, nullptr, "", &host_settings::scanport, 7},
      {"scanner port chosen", keep, "ScnPortCombo", "10", &host_settings::scanport, 10},
      {"scanner port none chosen", keep, "ScnPortCombo", "-", &host_settings::scanport, 0},
      {"secondary", [](host_settings &s) { s.secondary = 1; }, nullptr, "", &host_settings::secondary, 1},
      {"lpt", [](host_settings &s) { s.Lptnum = 3; }, nullptr, "", &host_settings::Lptnum, 3},
      {"flow", [](host_settings &s) { s.PRNFlow = 2; }, nullptr, "", &host_settings::PRNFlow, 2},
      {"tracking manual", [](host_settings &s) { s.postitletrack = 2; }, nullptr, "", &host_settings::postitletrack, 2},
      {"tracking unknown is off", [](host_settings &s) { s.postitletrack = 7; }, nullptr, "",
       &host_settings::postitletrack, 0},
  };
  for (const number_row &row : rows) {
    host_settings settings = stored();
    row.stored(settings);
    fill(settings);
    if (row.control != nullptr) {
      if (auto *line = dialog_.findChild<QLineEdit *>(row.control)) line->setText(row.text);
      if (auto *list = dialog_.findChild<QComboBox *>(row.control)) list->setCurrentText(row.text);
    }
    host_settings taken = stored();
    EXPECT_TRUE(dialog_.take(taken).isEmpty()) << row.what;
    EXPECT_EQ(taken.*row.field, row.expected) << row.what;
  }
  EXPECT_TRUE(shown_.empty());
  // The labels name the limits the edits take.
  for (const auto &[name, label] : {std::pair{"minlenedit", "Min Length (4-20)"},
                                    std::pair{"CaptureTimeEdit", "Capture Timeout (10-200)"}}) {
    auto *form = qobject_cast<QFormLayout *>(edit(name).parentWidget()->layout());
    ASSERT_NE(form, nullptr) << name;
    auto *shown = qobject_cast<QLabel *>(form->labelForField(&edit(name)));
    ASSERT_NE(shown, nullptr) << name;
    EXPECT_EQ(shown->text(), label);
  }
}

TEST_F(SettingsDialog, ChoicesAndTextsComeBackAsFilled) {
  queues_ = {{"Receipt", "serial:/dev/ttyS1"}, {"Promo", "tavolyfile:/tmp/x"}};
  host_settings settings = stored();
  settings.POS_Id = "42";
  settings.binding = "127.0.0.1";
  settings.netmask = "255.0.0.0";
  settings.outputprn = "WINPRN";
  settings.WinPrn = "RECEIPT";  // listed under another spelling
  settings.PromoPrn = "Gone";   // no longer listed
  settings.promo_enabled = true;
  settings.scantype = kSerialScanner;
  settings.scanframing = 18;
  settings.ScanParity = 2;
  settings.scanWord = 7;
  settings.postitle = "POS - Sale";
  settings.slave_local = false;
  settings.slow_keys = true;
  settings.upgradepolicy = 2;
  settings.outputuni = false;
  settings.InputDevice = "/dev/pts/9";
  settings.AuxInputEnabled = true;
  settings.extended_keys = true;
  fill(settings);
  EXPECT_EQ(box("PrinterBox").count(), 2);
  EXPECT_EQ(box("PromoBox").currentIndex(), -1);
  EXPECT_EQ(box("POSTitleBox").count(), 2);
  host_settings taken;
  EXPECT_TRUE(dialog_.take(taken).isEmpty());
  host_settings expected = settings;
  expected.WinPrn = "Receipt";
  expected.PromoPrn = "";
  EXPECT_EQ(taken.POS_Id, expected.POS_Id);
  EXPECT_EQ(taken.binding, expected.binding);
  EXPECT_EQ(taken.netmask, expected.netmask);
  EXPECT_EQ(taken.outputprn, expected.outputprn);
  EXPECT_EQ(taken.WinPrn, expected.WinPrn);
  EXPECT_EQ(taken.PromoPrn, expected.PromoPrn);
  EXPECT_EQ(taken.promo_enabled, true);
  EXPECT_EQ(taken.scantype, kSerialScanner);
  EXPECT_EQ(taken.scanframing, 18);
  EXPECT_EQ(taken.ScanParity, 2);
  EXPECT_EQ(taken.scanWord, 7);
  EXPECT_EQ(taken.postitle, "POS - Sale");
  EXPECT_FALSE(taken.slave_local);
  EXPECT_TRUE(taken.slow_keys);
  EXPECT_EQ(taken.upgradepolicy, 2);
  EXPECT_FALSE(taken.outputuni);
  EXPECT_EQ(taken.InputDevice, "/dev/pts/9");
  EXPECT_TRUE(taken.AuxInputEnabled);
  EXPECT_TRUE(taken.extended_keys);

  // The first checked output in its order wins; with none checked it stays.
  button("LogBtn").setChecked(true);
  dialog_.take(taken);
  EXPECT_EQ(taken.outputprn, "LOG");
  settings.outputprn = "SOMETHING";
  fill(settings);
  taken = settings;
  dialog_.take(taken);
  EXPECT_EQ(taken.outputprn, "SOMETHING");
}

// Only what the operator changes comes back: values a control cannot
// show (a baud rate or port not listed, a printer the print system does
// not list) stay as they were, while the printers that share the POS port
// are still given up.
TEST_F(SettingsDialog, OnlyTheOperatorsChangesAreTakenBack) {
  queues_ = {{"Receipt", "/dev/pts/7"}};
  host_settings settings = stored();
  settings.POS_port = 2000;
  settings.PRNOutputBaud = 4800;
  settings.PRNOutputStop = 5;
  settings.scanport = 20;
  settings.kbdformdelay = 99;
  settings.outputprn = "LOG";
  settings.WinPrn = "Gone";
  settings.PromoPrn = "RECEIPT";
  fill(settings);
  host_settings taken = settings;
  EXPECT_TRUE(dialog_.take_changes(taken).isEmpty());
  EXPECT_EQ(taken, settings);

  edit("minlenedit").setText("12");
  button("port_12345").setChecked(true);
  taken = settings;
  EXPECT_TRUE(dialog_.take_changes(taken).isEmpty());
  host_settings expected = settings;
  expected.kbd_min_len = 12;
  expected.POS_port = 12345;
  EXPECT_EQ(taken, expected);

  // The promo printer, left alone, is on the POS port: given up all the same.
  pos_port_ = "/dev/pts/7";
  taken = settings;
  EXPECT_EQ(dialog_.take_changes(taken).size(), 1);
  expected.PromoPrn = "";
  EXPECT_EQ(taken, expected);
}

// A printer that shares the POS's port, or a queue on a read/write LPT port.
struct conflict_row {
  const char *what;
  QString outputprn, winprn, promo;
  bool outputuni;
  QString pos_port;
  QStringList messages;
  QString taken_output, taken_promo;
  bool taken_uni;
};

TEST_F(SettingsDialog, PrintersOnThePosPortAreGivenUp) {
  host_settings base = stored();
  const QString lpt2 = QString::fromStdString("parallel:" + lpt_device(base, 2));
  queues_ = {{"Receipt", "/dev/pts/7:"}, {"Promo", "/dev/pts/7"}, {"Other", "serial:/dev/ttyS3"},
             {"Parallel", lpt2.toStdString()}};
  const QString output_message = "Output printer \"Receipt\" is allocated to input port /dev/pts/7:.\r"
                                 "Output has been disabled.";
  const QString promo_message = "Promo printer \"Promo\" is allocated to input port /dev/pts/7.\r"
                                "Output has been disabled.";
  const QString lpt_message = "Printer \"Parallel\" is allocated to LPT2, so read/write access is not available.\r"
                              "Write only access has been selected.\r"
                              "NB: OPOS systems will require read/write access to be available.";
  const conflict_row rows[] = {
      {"output and promo on the POS port, without regard to case", "WINPRN", "Receipt", "Promo", true, "/DEV/PTS/7",
       {output_message, promo_message}, "NIL", "", true},
      {"output elsewhere", "WINPRN", "Other", "", true, "/dev/pts/7", {}, "WINPRN", "", true},
      {"no POS port known", "WINPRN", "Receipt", "Promo", true, "", {}, "WINPRN", "Promo", true},
      {"the promo printer counts without WINPRN output", "LOG", "Receipt", "Promo", true, "/dev/pts/7",
       {promo_message}, "LOG", "", true},
      {"read/write LPT with a queue on it", "LPT", "", "", false, "/dev/pts/7", {lpt_message}, "LPT", "", true},
      {"write-only LPT", "LPT", "", "", true, "/dev/pts/7", {}, "LPT", "", true},
  };
  for (const conflict_row &row : rows) {
    host_settings settings = base;
    settings.outputprn = row.outputprn;
    settings.WinPrn = row.winprn;
    settings.PromoPrn = row.promo;
    settings.outputuni = row.outputuni;
    settings.Lptnum = 2;
    pos_port_ = row.pos_port;
    fill(settings);
    host_settings taken = base;
    EXPECT_EQ(dialog_.take(taken), row.messages) << row.what;
    EXPECT_EQ(taken.outputprn, row.taken_output) << row.what;
    EXPECT_EQ(taken.PromoPrn, row.taken_promo) << row.what;
    EXPECT_EQ(taken.outputuni, row.taken_uni) << row.what;
  }
}

struct ok_row {
  const char *what;
  const char *output;
  QString descriptor;
  std::vector<platform::print_queue> queues;
  QString message;  // empty: the dialog closes with OK
};

// Whether the printer's port object opens "path", as the FILE output starts it.
bool port_opens(const QString &path) {
  file_stream port(file_stream::kPrinterOutput);
  port.unidirectional = true;
  std::optional<bool> opened;
  QObject::connect(&port, &file_stream::port_status, [&](int, bool ok) {
    if (!opened) opened = ok;
  });
  port.file_add_name(path);
  EXPECT_TRUE(port.file_start());
  EXPECT_TRUE(pumped_until([&] { return opened.has_value(); })) << path.toStdString();
  return opened.value_or(false);
}

// The FILE output takes the path of a file or device that its port object
// can open, and no other; a refusal names the page and the field, since
// another page may be showing, and why. The printer output needs a queue.
TEST_F(SettingsDialog, OkChecksTheDocketPrinter) {
  const QString file = QString::fromStdString((box_.root() / "printer.prn").string());
  std::ofstream(file.toStdString()) << "";
  const QString missing = QString::fromStdString((box_.root() / "missing.prn").string());
  const QString folder = QString::fromStdString(box_.root().string());
  const auto refused = [](const QString &path, const QString &why) {
    return "Invalid device descriptor\rDocket Printer page, Device Descriptor \"" + path + "\" cannot be used: " + why;
  };
  const QString path_needed = "a path is needed, of a file or of a device such as /dev/usb/lp0";
  const ok_row rows[] = {
      {"a file", "FileBtn", file, {}, ""},
      {"a device", "FileBtn", "/dev/null", {}, ""},
      {"a Windows device name", "FileBtn", "\\\\.\\COM1", {},
       refused("\\\\.\\COM1", "it is a Windows device name; " + path_needed)},
      {"no path", "FileBtn", "", {}, refused("", "no path is given; " + path_needed)},
      {"a COM name is no path here", "FileBtn", "COM1", {}, refused("COM1", "No such file or directory")},
      {"a file that is not there", "FileBtn", missing, {}, refused(missing, "No such file or directory")},
      {"a folder", "FileBtn", folder, {}, refused(folder, "Is a directory")},
      {"no printer to choose", "WinBtn", "", {}, Tsettings::kInvalidPrinter},
      {"a printer chosen", "WinBtn", "", {{"Receipt", "usb://x"}}, ""},
      {"the log needs nothing", "LogBtn", "COM1", {}, ""},
  };
  for (const bool assistant : {false, true}) {
    for (const ok_row &row : rows) {
      queues_ = row.queues;
      host_settings settings = stored();
      settings.WinPrn = "Receipt";
      fill(settings);
      int requested = 0;
      const QMetaObject::Connection counting =
          QObject::connect(&dialog_, &Tsettings::assistant_requested, [&] { ++requested; });
      dialog_.show();
      ASSERT_TRUE(pumped_until([&] { return dialog_.isVisible(); }));
      EXPECT_EQ(dialog_.pages().currentIndex(), 0) << "opens on the Interface page";
      button(row.output).setChecked(true);
      edit("FileNameEdit").setText(row.descriptor);
      shown_.clear();
      button(assistant ? "AsstBtn" : "OkBtn").click();
      const bool closes = row.message.isEmpty();
      EXPECT_EQ(dialog_.isVisible(), !closes) << row.what;
      EXPECT_EQ(requested, assistant && closes ? 1 : 0) << row.what;
      if (closes) {
        EXPECT_EQ(dialog_.result(), QDialog::Accepted) << row.what;
        EXPECT_TRUE(shown_.empty()) << row.what;
      } else {
        EXPECT_EQ(shown_texts(), QStringList{row.message}) << row.what;
        EXPECT_EQ(dialog_.pages().tabText(dialog_.pages().currentIndex()), "Docket Printer") << row.what;
      }
      if (!assistant && std::string_view(row.output) == "FileBtn") {
        EXPECT_EQ(port_opens(row.descriptor), closes) << row.what << ": the port object decides alike";
      }
      QObject::disconnect(counting);
      dialog_.hide();
    }
  }
}

TEST_F(SettingsDialog, KeysTypedIntoNumberAndMaskEdits) {
  fill(stored());
  dialog_.show();
  ASSERT_TRUE(pumped_until([&] { return dialog_.isVisible(); }));
  dialog_.activateWindow();
  hosttest::x_input input;
  // Under load the window manager may keep the focus elsewhere: the operator
  // then picks the dialog in the task bar.
  if (!pumped_until([&] { return input.focus() == dialog_.winId(); }, 2s)) input.give_focus(dialog_.winId());
  ASSERT_TRUE(pumped_until([&] { return input.focus() == dialog_.winId(); }));
  const struct {
    const char *edit;
    std::string typed;
    QString kept;
  } rows[] = {
      {"POSEdit", "12a-3 .", "123"},
      {"MaskEdit", "255.2x55,0", "255.2550"},
  };
  for (const auto &row : rows) {
    QLineEdit &target = edit(row.edit);
    target.clear();
    // Keys go where the X server's focus is; Qt has been seen to miss its
    // window's activation under load and still hands them to the entry. A
    // click lost under load is given again, as an operator would.
    const auto focused = [&] { return dialog_.focusWidget() == &target; };
    for (int click = 0; click < 3 && !focused(); ++click) {
      input.click(target.mapToGlobal(target.rect().center()));
      pumped_until(focused, 2s);
    }
    ASSERT_TRUE(pumped_until(focused)) << row.edit;
    ASSERT_TRUE(input.type_text(row.typed));
    pumped_until([&] { return target.text() == row.kept; });
    EXPECT_EQ(target.text(), row.kept) << row.edit;
  }
}

TEST_F(SettingsDialog, BindingFillsTheMaskOfItsInterface) {
  EXPECT_TRUE(local_ipv4_addresses().contains("127.0.0.1"));
  fill(stored());
  QComboBox &binding = box("BindEdit");
  EXPECT_EQ(binding.itemText(binding.count() - 1), "0.0.0.0");
  EXPECT_NE(binding.findText("127.0.0.1"), -1);
  const std::pair<QString, QString> rows[] = {
      {"127.0.0.1", "255.0.0.0"}, {"192.0.2.55", "255.255.255.255"}, {"127.0.0.1 ", "255.255.255.255"},
      {"0.0.0.0", "255.255.255.255"}, {"", "255.255.255.255"}};
  for (const auto &[address, mask] : rows) {
    binding.setEditText(address);
    EXPECT_EQ(edit("MaskEdit").text(), mask) << address.toStdString();
  }
  binding.setCurrentIndex(binding.findText("127.0.0.1"));
  binding.setEditText("192.0.2.1");
  binding.setCurrentIndex(binding.findText("127.0.0.1"));
  EXPECT_EQ(edit("MaskEdit").text(), "255.0.0.0") << "choosing from the list counts too";
}

// Random text pasted into every edit and random choices: what is taken back
// stays inside its limits and survives the settings files whole.
TEST_F(SettingsDialog, RandomEntriesAreTakenWithinLimitsAndSaved) {
  std::mt19937 random(20240611);
  const QString alphabet = "0123456789-+$ .xX\t";
  const auto text = [&] {
    QString result;
    const int length = static_cast<int>(random() % 14);
    for (int i = 0; i < length; ++i) result += alphabet[static_cast<qsizetype>(random() % alphabet.size())];
    return result;
  };
  const settings_paths paths = settings_paths::defaults();
  for (int round = 0; round < 200; ++round) {
    // Every other round from the settings key, which holds every setting;
    // else from the file, which holds those it has keys for.
    const bool in_key = round % 2 == 0;
    if (in_key) {
      std::ofstream(box_.registry()) << "\"PosID\"=\"1\"\n";
    } else {
      std::filesystem::remove(box_.registry());
    }
    fill(stored());
    for (QLineEdit *line : dialog_.findChildren<QLineEdit *>()) {
      if (!line->parent()->inherits("QComboBox")) line->setText(text());
    }
    for (QComboBox *list : dialog_.findChildren<QComboBox *>()) {
      if (list->count() > 0) list->setCurrentIndex(static_cast<int>(random() % (list->count() + 1)) - 1);
    }
    const host_settings before = stored();
    host_settings taken = before;
    dialog_.take(taken);
    ASSERT_GE(taken.kbd_min_len, 4);
    ASSERT_LE(taken.kbd_min_len, 20);
    ASSERT_GE(taken.capture_time, 10);
    ASSERT_LE(taken.capture_time, 200);
    ASSERT_EQ(taken.kbdformdelay % 50, 0);
    ASSERT_TRUE(taken.POS_port == 12345 || taken.POS_port == 54000);
    ASSERT_GE(taken.Lptnum, 1);
    ASSERT_LE(taken.Lptnum, 3);
    ASSERT_LE(taken.upgradepolicy, 2);
    ASSERT_TRUE(save_settings(before, taken, paths));
    const host_settings again = load_settings(paths);
    ASSERT_EQ(again.POS_Id, taken.POS_Id);
    ASSERT_EQ(again.PRNOutputPort, taken.PRNOutputPort);
    ASSERT_EQ(again.netmask, taken.netmask);
    ASSERT_EQ(again.capture_time, taken.capture_time);
    if (in_key) {
      ASSERT_EQ(again.scanIntPort, taken.scanIntPort);
      ASSERT_EQ(again.scweb_port, taken.scweb_port);
    }
  }
}

// Every page at the default size: each control lies inside its page and
// has at least the room it needs. The pictures are left for a person.
TEST_F(SettingsDialog, EveryPageShowsEveryControlWhole) {
  queues_ = {{"Receipt printer on the counter", "usb://x"}};
  fill(stored());
  dialog_.show();
  ASSERT_TRUE(pumped_until([&] { return dialog_.isVisible(); }));
  // The pages' pictures, for a person to look at, where $SETTINGS_SHOTS says.
  const QString folder = qEnvironmentVariable("SETTINGS_SHOTS");
  QTabWidget &pages = dialog_.pages();
  int shown_pages = 0;
  for (int index = 0; index < pages.count(); ++index) {
    if (!pages.isTabVisible(index)) continue;
    ++shown_pages;
    pages.setCurrentIndex(index);
    hosttest::pump_events(100);
    QWidget *page = pages.widget(index);
    for (QWidget *child : page->findChildren<QWidget *>()) {
      // A combo box's own edit is the combo box's to size.
      if (!child->isVisibleTo(page) || child->isWindow() || child->parentWidget()->inherits("QComboBox")) continue;
      const QRect area(child->mapTo(page, QPoint(0, 0)), child->size());
      EXPECT_TRUE(page->rect().contains(area)) << pages.tabText(index).toStdString() << ": "
                                               << child->objectName().toStdString() << " "
                                               << child->metaObject()->className();
      const QSize needed = child->minimumSizeHint();
      EXPECT_TRUE(child->width() >= needed.width() && child->height() >= needed.height())
          << child->objectName().toStdString() << " " << child->metaObject()->className() << " in "
          << child->parentWidget()->objectName().toStdString() << ": " << child->width() << "x" << child->height()
          << " needs " << needed.width() << "x" << needed.height();
    }
    if (!folder.isEmpty()) {
      const QString file = folder + "/" + QString::number(index) + "-" + pages.tabText(index).replace(' ', '-') + ".png";
      EXPECT_TRUE(dialog_.grab().save(file));
    }
  }
  EXPECT_EQ(shown_pages, 5) << "Configuration stays hidden";
  std::fprintf(stderr, "pages drawn into %s\n", folder.toLocal8Bit().constData());
}

// With a private print server: the test page on the chosen queue, Cancel,
// a print server that hangs, and a queue on the POS port.
class SettingsWithPrintServer : public SettingsDialog {
 protected:
  SettingsWithPrintServer() {
    dialog_.set_queue_source(platform::print_queues);
    log_.set_sys_log(&lines_);
    dialog_.set_renderer(&renderer_);
  }

  hosttest::cups_server cups_{box_, "Promo"};
  sys_log lines_{box_.data_dir().string() + "/"};
  host_log log_;
  Trenderer renderer_{log_, QString::fromStdString((box_.data_dir() / "vouchers").string()),
                      [](const QByteArray &, qint64, char *, qint64) { return qint64{-1}; }};
};

TEST_F(SettingsWithPrintServer, TestPageReadsBackAndCancelRestoresThePrinter) {
  ASSERT_TRUE(cups_.start()) << "cupsd did not come up";
  renderer_.setprinter("");
  host_settings settings = stored();
  settings.PromoPrn = "promo";
  fill(settings);
  EXPECT_EQ(box("PromoBox").currentText(), "Promo");
  dialog_.show();
  ASSERT_TRUE(pumped_until([&] { return dialog_.isVisible(); }));
  button("TestBtn").click();
  EXPECT_EQ(renderer_.getprinter(), "Promo");
  ASSERT_TRUE(hosttest::eventually([&] { return cups_.printed().size() == 1; }));
  const std::string job = cups_.printed()[0];
  ASSERT_EQ(job.rfind("%PDF", 0), 0u);
  const std::filesystem::path copy = box_.root() / "test-page.pdf";
  QFile file(QString::fromStdString(copy.string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(job.data(), static_cast<qint64>(job.size()));
  file.close();
  EXPECT_EQ(hosttest::decoded_symbols(hosttest::pdf_page_image(copy, 300)), "EAN-13:1234567890128");

  button("CancelBtn").click();
  EXPECT_FALSE(dialog_.isVisible());
  EXPECT_EQ(dialog_.result(), QDialog::Rejected);
  EXPECT_EQ(renderer_.getprinter(), "") << "back on the printer it had before the dialog opened";
}

TEST_F(SettingsWithPrintServer, AHangingServerLeavesTheDialogFreeAndTheNamesKept) {
  ASSERT_TRUE(cups_.start()) << "cupsd did not come up";
  cups_.pause();
  host_settings settings = stored();
  settings.outputprn = "WINPRN";
  settings.WinPrn = "Promo";
  settings.PromoPrn = "Promo";
  QElapsedTimer elapsed;
  elapsed.start();
  dialog_.fill(settings, {});
  hosttest::pump_events(300);
  // A call that waited on the paused server would not have come back at
  // all; the bound only keeps such a fault from hanging the run.
  EXPECT_LT(elapsed.elapsed(), 10000);
  EXPECT_FALSE(dialog_.printers_listed());
  host_settings taken = settings;
  EXPECT_TRUE(dialog_.take(taken).isEmpty());
  EXPECT_EQ(taken.WinPrn, "Promo");
  EXPECT_EQ(taken.PromoPrn, "Promo");

  cups_.resume();
  ASSERT_TRUE(pumped_until([&] { return dialog_.printers_listed(); }));
  // The queue's device is the POS port: both printers are given up.
  pos_port_ = QString::fromStdString(cups_.device());
  EXPECT_EQ(dialog_.take(taken).size(), 2);
  EXPECT_EQ(taken.outputprn, "NIL");
  EXPECT_EQ(taken.PromoPrn, "");
}

// The menu's whole sequence with the fake engine and the real settings files.
class SettingsSequence : public SettingsDialog {
 protected:
  std::unique_ptr<Tmain> start_main(settings_paths paths = settings_paths::defaults()) {
    auto main = std::make_unique<Tmain>(std::move(paths), FAKE_SLAVE_LIBRARY);
    main->set_sys_log(&lines_);
    main->set_settings_window(&dialog_);
    main->initialise();
    return main;
  }
  bool logged(const QString &text) const { return logged_count(text) > 0; }
  // The log window's lines that hold "text", of any kind or of one.
  int logged_count(const QString &text, std::optional<event_kind> kind = std::nullopt) const {
    return static_cast<int>(std::count_if(lines_.rows().begin(), lines_.rows().end(), [&](const sys_log_row &row) {
      return row.msg.contains(text) && (!kind || row.kind == event_kind_text(*kind));
    }));
  }
  // Runs the menu item while "operate" works the open dialog.
  void run_dialog(Tmain &main, std::function<void()> operate) {
    bool operated = false;
    QTimer::singleShot(0, &dialog_, [&] {
      EXPECT_TRUE(dialog_.isVisible());
      EXPECT_FALSE(main.isEnabled()) << "answers wait while the dialog is open";
      EXPECT_FALSE(main.tray_menu().isEnabled());
      operate();
      operated = true;
    });
    QAction *setup = menu_item(main.tray_menu(), "Setup...");
    ASSERT_NE(setup, nullptr);
    setup->trigger();
    EXPECT_TRUE(operated);
    EXPECT_TRUE(main.isEnabled());
    EXPECT_TRUE(main.tray_menu().isEnabled());
  }

  sys_log lines_{box_.data_dir().string() + "/"};
};

// From the settings key, which holds every setting.
TEST_F(SettingsSequence, OkSavesAppliesAndAFreshStartReadsItBack) {
  std::ofstream(box_.registry()) << "\"PosID\"=\"1\"\n";
  auto main = start_main();
  TStatusForm status;
  main->set_status_window(&status);
  run_dialog(*main, [&] {
    edit("POSEdit").setText("42");
    button("LogBtn").setChecked(true);
    edit("minlenedit").setText("30");
    edit("CaptureTimeEdit").setText("5");
    button("port_54000").setChecked(true);
    box("FramingBox").setCurrentIndex(3);
    box("ScnPortCombo").setCurrentText("4");
    edit("ScnIntPortEdit").clear();
    button("OkBtn").click();
  });
  EXPECT_EQ(main->windowTitle(), "Tavoly Console - POS 42");
  EXPECT_EQ(status.POSId().text(), "POS 42");
  EXPECT_EQ(main->settings().outputprn, "LOG");
  EXPECT_EQ(main->settings().capture_time, 10);
  EXPECT_TRUE(main->print_log_item().isVisible()) << "the ports were set up for the log output";
  EXPECT_EQ(main->status()->outputprn, "Log Only");
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(logged_count("Settings saved to " + QString::fromStdString(box_.registry().string()), seInfo), 1);
  EXPECT_FALSE(std::filesystem::exists(box_.ini_dir() / "TavolyNb.ini"));

  main.reset();
  auto fresh = start_main();
  const host_settings &again = fresh->settings();
  EXPECT_EQ(again.POS_Id, "42");
  EXPECT_EQ(again.outputprn, "LOG");
  EXPECT_EQ(again.kbd_min_len, 20);
  EXPECT_EQ(again.capture_time, 10);
  EXPECT_EQ(again.POS_port, 54000);
  EXPECT_EQ(again.scanframing, 3);
  EXPECT_EQ(again.scanport, 4);
  EXPECT_EQ(again.scanIntPort, 57);
  EXPECT_EQ(fresh->windowTitle(), "Tavoly Console - POS 42");
}

TEST_F(SettingsSequence, CancelChangesNothing) {
  auto main = start_main();
  const host_settings before = main->settings();
  run_dialog(*main, [&] {
    edit("POSEdit").setText("42");
    button("LogBtn").setChecked(true);
    button("CancelBtn").click();
  });
  EXPECT_EQ(main->settings().POS_Id, before.POS_Id);
  EXPECT_EQ(main->settings().outputprn, before.outputprn);
  EXPECT_EQ(main->windowTitle(), "Tavoly Console - POS 1");
  EXPECT_EQ(stored().POS_Id, "1") << "nothing saved";
  EXPECT_EQ(stored().outputprn, "LPT");
}

TEST_F(SettingsSequence, ConflictsAreShownAsConfirmationsAndSaved) {
  // The POS prints to the other end of the host's input pair, where the
  // queue's device is.
  const std::string host_end = (box_.root() / "host-port").string();
  std::ofstream(box_.serial_map()) << "\"\\\\Device\\\\com0com11\"=\"" << host_end << "\"\n"
                                   << "\"\\\\Device\\\\com0com21\"=\"/dev/pts/5\"\n";
  queues_ = {{"Receipt", "/dev/pts/5"}};
  auto main = start_main();
  main->settings().InputDevice = QString::fromStdString(host_end);
  run_dialog(*main, [&] {
    ASSERT_TRUE(pumped_until([&] { return dialog_.printers_listed(); }));
    button("WinBtn").setChecked(true);
    box("PrinterBox").setCurrentText("Receipt");
    button("OkBtn").click();
  });
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].style, Tsettings::message_style::confirmation);
  EXPECT_TRUE(shown_[0].text.startsWith("Output printer \"Receipt\""));
  EXPECT_EQ(main->settings().outputprn, "NIL");
  EXPECT_EQ(stored().outputprn, "NIL");
}

TEST_F(SettingsSequence, StartAssistantRunsTheScriptOrSaysThereIsNone) {
  TWizForm wizard;
  auto main = start_main();
  main->set_wizard_window(&wizard);
  const auto start = [&] { run_dialog(*main, [&] { button("AsstBtn").click(); }); };
  start();
  EXPECT_FALSE(wizard.isVisible());
  EXPECT_TRUE(logged("The configuration assistant has no steps to run in "));

  std::ofstream(box_.data_dir() / "script.txt") << "CAPTURE=Receipt:Print a receipt\nEND=Done:\n";
  start();
  EXPECT_TRUE(wizard.isVisible());
}

// The settings file that ./run writes for its terminal (scripts/terminal),
// with its printer file and the host's end of the POS pair.
std::string run_settings(const std::string &printer, const std::string &host_port) {
  std::ifstream script(TERMINAL_SCRIPT);
  std::string text;
  bool inside = false;
  for (std::string line; std::getline(script, line);) {
    if (inside && line == "INI") {
      for (const auto &[name, value] : {std::pair{"$printer", printer}, std::pair{"$host_port", host_port}}) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
          text.replace(at, std::string_view(name).size(), value);
        }
      }
      EXPECT_EQ(text.find('$'), std::string::npos) << "a value of the script's that this test does not know:\n" << text;
      return text;
    }
    if (inside) text += line + "\n";
    if (line.ends_with("<<INI")) inside = true;
  }
  ADD_FAILURE() << "no settings file in " << TERMINAL_SCRIPT;
  return text;
}

// ./run's terminal, whose settings come from its file: OK with them as they
// are, or with the FILE output on another file or on a device, saves them
// back into that file (which changes no more than the output's line) and a
// fresh start reads the same settings from it.
TEST_F(SettingsSequence, RunsOwnSettingsSaveBackToTheirFile) {
  namespace fs = std::filesystem;
  const std::string printer = (box_.root() / "printer.prn").string();
  const std::string other = (box_.root() / "other.prn").string();
  std::ofstream(printer) << "";
  std::ofstream(other) << "";
  const std::string ini_text = run_settings(printer, (box_.root() / "host-port").string());
  const std::string output_line = "File=" + printer + "\n";
  ASSERT_NE(ini_text.find(output_line), std::string::npos) << ini_text;
  const fs::path ini = box_.ini_dir() / "TavolyNb.ini";
  const QString saved_line = "Settings saved to " + QString::fromStdString(ini.string());
  const struct {
    const char *what;
    std::string descriptor;  // empty: as it is
  } rows[] = {{"as they are", ""}, {"a file path", other}, {"a device path", "/dev/null"}};
  for (const auto &row : rows) {
    fs::remove(box_.registry());
    std::ofstream(ini) << ini_text;
    auto main = start_main();
    host_settings expected = main->settings();
    ASSERT_EQ(expected.FilePrn.toStdString(), printer) << row.what;
    const int saves = logged_count(saved_line, seInfo);
    run_dialog(*main, [&] {
      if (!row.descriptor.empty()) edit("FileNameEdit").setText(QString::fromStdString(row.descriptor));
      shown_.clear();
      button("OkBtn").click();
      if (dialog_.isVisible()) button("CancelBtn").click();  // refused
    });
    EXPECT_EQ(shown_texts(), QStringList()) << row.what;
    if (!row.descriptor.empty()) expected.FilePrn = QString::fromStdString(row.descriptor);
    EXPECT_EQ(main->settings(), expected) << row.what;
    EXPECT_EQ(logged_count(saved_line, seInfo), saves + 1) << row.what;
    EXPECT_FALSE(fs::exists(box_.registry())) << row.what << ": the settings stay in their file";
    std::string expected_text = ini_text;
    if (!row.descriptor.empty()) {
      expected_text.replace(expected_text.find(output_line), output_line.size(), "File=" + row.descriptor + "\n");
    }
    EXPECT_EQ(hosttest::read_file(ini), expected_text) << row.what;

    main.reset();
    const auto fresh = start_main();
    EXPECT_EQ(fresh->settings(), expected) << row.what << ": a fresh start reads them back";
  }
}

// Settings as a technician writes them by hand, in the file or in the key:
// comments, spacing, spellings and value forms are theirs. "remote": the
// engine runs on another machine.
struct hand_written {
  const char *store;
  std::string text;
};

std::string key_dword(const char *name, unsigned value) {
  char line[64];
  std::snprintf(line, sizeof line, "\"%s\"=dword:%08X\n", name, value);
  return line;
}

std::vector<hand_written> hand_settings(const std::string &binding, unsigned port, bool remote,
                                        const std::string &posid = "3", unsigned capture_time = 30) {
  const unsigned local = remote ? 0 : 1;
  return {
      {"file", "; Terminal 3, set up by hand\r\n[Network]\r\nPosID=" + posid + "\r\nBinding = " + binding +
                   "\r\nNetmask=255.255.255.252\r\nPort=" + std::to_string(port) +
                   " ; the link's port\r\n\r\n[Misc]\r\nSlaveLocal=" + std::to_string(local) +
                   "\r\nOutputPrn=LOG\r\nCaptureTime=" + std::to_string(capture_time) +
                   "\r\nUnknown=kept\r\n[Printer]\r\nInputEnabled=0\r\n"},
      {"key", "; Terminal 3, set up by hand\n\"POSID\"=\"" + posid + "\"\n\"Binding\"=\"" + binding +
                  "\"\n\"Netmask\"=\"255.255.255.252\"\n" + key_dword("McastPort", port) +
                  key_dword("SlaveLocal", local) + "\"OutputPrn\"=\"LOG\"\n" + key_dword("CaptureTime", capture_time) +
                  "\"Custom\"=\"kept\"\n" + key_dword("State", 0)},
  };
}

// Writes the settings into their store and clears the other one.
std::filesystem::path write_settings(const hosttest::sandbox &box, const hand_written &settings) {
  namespace fs = std::filesystem;
  const fs::path file = std::string_view(settings.store) == "key" ? box.registry() : box.ini_dir() / "TavolyNb.ini";
  fs::remove(box.registry());
  fs::remove(box.ini_dir() / "TavolyNb.ini");
  std::ofstream(file, std::ios::binary) << settings.text;
  return file;
}

// A Binding that cannot be bound is logged with the address and port and
// with what was bound instead, for the run only: the settings keep the
// address the technician gave, the dialog shows it, and OK without a
// change leaves the settings, file or key, as they were, byte for byte.
TEST_F(SettingsSequence, ABindingFallBackIsLoggedAndNeverSaved) {
  const std::string block = hosttest::fresh_block();
  const hosttest::held_port holder(block + "1", 0);
  ASSERT_TRUE(holder.held());
  hosttest::held_port probe("127.0.0.1", 0);
  const uint16_t event_port = probe.port();
  probe.release();
  const QString held = QString::number(holder.port());
  const struct {
    const char *what;
    std::string binding;
    uint16_t port;
    bool remote;
    QString logged;
    bool any_bound;  // the fallback took the any-address
  } rows[] = {
      {"the link's port held there by another program", block + "1", holder.port(), true,
       QString::fromStdString("Could not bind " + block + "1:") + held +
           " (the link to the engine on another machine): another program holds it, nor 0.0.0.0:" + held +
           " in its place: another program holds it",
       false},
      // The stand-in engine opens a port of the system's choice.
      {"an address this machine does not have", "192.0.2.7", event_port, false,
       "Could not bind 192.0.2.7:0 (the engine's multicast link): ", true},
  };
  for (const auto &row : rows) {
    for (const hand_written &settings : hand_settings(row.binding, row.port, row.remote)) {
      SCOPED_TRACE(std::string(row.what) + ", in the " + settings.store);
      const std::filesystem::path file = write_settings(box_, settings);
      const int before = logged_count(row.logged, seError);
      auto main = start_main();
      EXPECT_EQ(logged_count(row.logged, seError), before + 1);
      if (row.any_bound) {
        const QString port = QString::number(main->engine()->bound_port(0));
        EXPECT_TRUE(logged("; bound 0.0.0.0:" + port + " instead for now, the Binding setting is kept"));
        EXPECT_EQ(main->engine()->broadcast_address(), "255.255.255.255") << "the any-address broadcasts to all";
      }
      EXPECT_EQ(main->settings().binding.toStdString(), row.binding);
      EXPECT_EQ(main->settings().netmask, "255.255.255.252");
      run_dialog(*main, [&] {
        EXPECT_EQ(box("BindEdit").currentText().toStdString(), row.binding);
        EXPECT_EQ(edit("MaskEdit").text(), "255.255.255.252");
        button("OkBtn").click();
      });
      EXPECT_EQ(hosttest::read_file(file), settings.text);
      EXPECT_EQ(main->settings().binding.toStdString(), row.binding);
    }
  }
}

// A link port other than the dialog's two choices, written by hand: the
// dialog shows it chosen, OK leaves it and the settings as they were, and
// once the operator picks one of the two it is saved and offered no more.
TEST_F(SettingsSequence, APortOfItsOwnIsShownAndKeptByOk) {
  hosttest::held_port probe("127.0.0.1", 0);
  const uint16_t port = probe.port();
  probe.release();
  const QString shown = QString::number(port);
  for (const hand_written &settings : hand_settings(hosttest::fresh_block() + "1", port, false)) {
    SCOPED_TRACE(settings.store);
    const std::filesystem::path file = write_settings(box_, settings);
    auto main = start_main();
    ASSERT_EQ(main->settings().POS_port, port);
    run_dialog(*main, [&] {
      EXPECT_TRUE(button("port_other").isVisible());
      EXPECT_TRUE(button("port_other").isChecked());
      EXPECT_EQ(button("port_other").text(), shown);
      EXPECT_FALSE(button("port_12345").isChecked());
      EXPECT_FALSE(button("port_54000").isChecked());
      button("OkBtn").click();
    });
    EXPECT_EQ(main->settings().POS_port, port);
    EXPECT_EQ(hosttest::read_file(file), settings.text);
    EXPECT_EQ(main->link()->bound_port(), port) << "the link stays on its port";

    run_dialog(*main, [&] {
      button("port_12345").setChecked(true);
      button("OkBtn").click();
    });
    EXPECT_EQ(main->settings().POS_port, 12345);
    EXPECT_EQ(load_settings(settings_paths::defaults()).POS_port, 12345);
    run_dialog(*main, [&] {
      EXPECT_FALSE(button("port_other").isVisible());
      EXPECT_TRUE(button("port_12345").isChecked());
      button("CancelBtn").click();
    });
  }
}

// Values the start could not read (and ran on the defaults for) stay in
// the settings as written when the operator changes another: only the
// changed setting's line differs, comments and unknown values kept.
TEST_F(SettingsSequence, OkChangesOnlyTheLineOfTheSettingChanged) {
  const std::string binding = hosttest::fresh_block() + "1";
  // The line of the setting changed, as written by hand and as saved.
  const std::pair<std::string, std::string> lines[] = {{"CaptureTime=30\r\n", "CaptureTime=45\r\n"},
                                                       {key_dword("CaptureTime", 30), "\"CaptureTime\"=dword:0000002d\n"}};
  const std::vector<hand_written> stores = hand_settings(binding, 99999, true, "abc", 30);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(stores[i].store);
    const std::filesystem::path file = write_settings(box_, stores[i]);
    auto main = start_main();
    EXPECT_EQ(main->settings().POS_Id, "1");
    EXPECT_EQ(main->settings().POS_port, 12345);
    run_dialog(*main, [&] {
      edit("CaptureTimeEdit").setText("45");
      button("OkBtn").click();
    });
    EXPECT_EQ(main->settings().capture_time, 45);
    std::string expected = stores[i].text;
    const auto &[was, now] = lines[i];
    ASSERT_NE(expected.find(was), std::string::npos);
    expected.replace(expected.find(was), was.size(), now);
    EXPECT_EQ(hosttest::read_file(file), expected);
  }
}

// A key written by hand on a machine of CR LF ends: the state the operator
// picks from the tray menu, and a setting changed in the dialog, are added
// in lines that end as the key's own lines do.
TEST_F(SettingsSequence, ValuesAddedToAKeyOfCrLfEndsEndSoToo) {
  const std::string key = "; Terminal 5\r\n\"POSID\"=\"5\"\r\n\"OutputPrn\"=\"LOG\"";
  std::ofstream(box_.registry(), std::ios::binary) << key;
  auto main = start_main();
  QAction *disable = menu_item(main->tray_menu(), "Disable");
  ASSERT_NE(disable, nullptr);
  disable->trigger();
  EXPECT_EQ(hosttest::read_file(box_.registry()), key + "\r\n\"State\"=dword:00000001\r\n");
  run_dialog(*main, [&] {
    edit("CaptureTimeEdit").setText("45");
    button("OkBtn").click();
  });
  EXPECT_EQ(hosttest::read_file(box_.registry()),
            key + "\r\n\"State\"=dword:00000001\r\n\"CaptureTime\"=dword:0000002d\r\n");
}

// POS bytes stream in while OK is pressed. With nothing changed no port is
// opened again; with the printer file changed only the printer's output
// is, the bytes before the change going to the first file, those after it
// to the second. Every byte the POS sent is at the printer, in order.
TEST_F(SettingsSequence, OkOpensAgainOnlyWhatChangedAndLosesNoPosByte) {
  namespace fs = std::filesystem;
  hosttest::pty_pair pos(box_, "pos");
  const fs::path first = box_.root() / "first.prn";
  const fs::path second = box_.root() / "second.prn";
  std::ofstream{first};
  std::ofstream{second};
  std::ofstream(box_.ini_dir() / "TavolyNb.ini")
      << hosttest::own_block_ini() + "[Misc]\nOutputPrn=FILE\nOutputUnidirectional=1\n[Printer]\nFile=" +
             first.string() + "\nInputDev=" + pos.near() + "\nInputEnabled=1\n";
  auto main = start_main();
  const auto printed = [&] { return hosttest::read_file(first) + hosttest::read_file(second); };
  const auto opened = [&](const std::string &path) { return logged_count("Opening " + QString::fromStdString(path)); };
  ASSERT_TRUE(pumped_until([&] { return opened(pos.near()) == 1 && opened(first.string()) == 1; }));
  std::string sent;
  // The same device named another way: the port is opened anew on it.
  const std::string pos_again = (box_.root() / "." / fs::path(pos.near()).filename()).string();
  const struct {
    const char *what;
    std::string file;  // the printer file set in the dialog; empty: none
    std::string pos;   // the POS device set in the dialog; empty: none
  } rows[] = {{"nothing changed", "", ""},
              {"the printer file changed", second.string(), ""},
              {"the POS device changed", "", pos_again}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const int pos_openings = opened(pos.near());
    const int first_openings = opened(first.string());
    const int second_openings = opened(second.string());
    // The POS writes lines without a pause until told to end, each whole.
    std::atomic<bool> end{false};
    std::atomic<bool> abandon{false};
    std::string streamed;
    std::thread writer([&] {
      for (int n = 0; !end; ++n) {
        const std::string line = row.what + (" line " + std::to_string(n)) + "\r\n";
        std::size_t at = 0;
        while (at < line.size() && !abandon) {
          const std::size_t written = pos.write_some(line.substr(at));
          if (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          at += written;
        }
        streamed += line.substr(0, at);
        if (abandon) return;
      }
    });
    const auto grown_past = [&](std::size_t size) { return pumped_until([&] { return printed().size() > size; }); };
    EXPECT_TRUE(grown_past(sent.size() + 2000));
    run_dialog(*main, [&] {
      if (!row.file.empty()) edit("FileNameEdit").setText(QString::fromStdString(row.file));
      if (!row.pos.empty()) edit("PortnameEdit").setText(QString::fromStdString(row.pos));
      button("OkBtn").click();
    });
    EXPECT_TRUE(grown_past(printed().size() + 2000));
    end = true;
    // The writer ends at its next line; the host reads it meanwhile.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
      writer.join();
      joined = true;
    });
    if (!pumped_until([&] { return joined.load(); })) abandon = true;
    joiner.join();
    sent += streamed;
    EXPECT_TRUE(pumped_until([&] { return printed().size() >= sent.size(); }));
    EXPECT_EQ(printed(), sent) << "sent " << sent.size() << " bytes, printed " << printed().size();
    EXPECT_EQ(opened(pos.near()), pos_openings) << "the POS port was opened again";
    EXPECT_EQ(opened(pos_again), row.pos.empty() ? 0 : 1);
    EXPECT_EQ(opened(first.string()), first_openings);
    EXPECT_EQ(opened(second.string()), second_openings + (row.file.empty() ? 0 : 1));
  }
}

// Settings that cannot be written are errors in the log window: the state
// at the start, the settings after OK.
TEST_F(SettingsSequence, WriteFailuresAreErrorsInTheLogWindow) {
  namespace fs = std::filesystem;
  std::ofstream(box_.root() / "plain-file") << "x";
  const QString registry = QString::fromStdString(box_.registry().string());
  const QString blocked_ini = QString::fromStdString((box_.root() / "plain-file" / "TavolyNb.ini").string());
  const struct {
    const char *what;
    std::string key;  // empty: none
    QString ini;
    QString failure;
    int at_start;
  } rows[] = {
      // A key with a line it cannot read is never written over.
      {"a damaged key", "\"PosID\"=\"1\"\ngarbage\n", settings_paths::defaults().ini,
       "Could not open the registry (" + registry + ")", 1},
      {"a file whose folder cannot be made", "", blocked_ini,
       "Could not write the settings file " + blocked_ini + ": its folder cannot be made", 0},
  };
  for (const auto &row : rows) {
    fs::remove(box_.registry());
    if (!row.key.empty()) std::ofstream(box_.registry()) << row.key;
    settings_paths paths = settings_paths::defaults();
    paths.ini = row.ini;
    const int before = logged_count(row.failure, seError);
    auto main = start_main(paths);
    EXPECT_EQ(logged_count(row.failure, seError), before + row.at_start) << row.what;
    run_dialog(*main, [&] {
      edit("POSEdit").setText("42");
      button("OkBtn").click();
    });
    EXPECT_EQ(logged_count(row.failure, seError), before + row.at_start + 1) << row.what;
    EXPECT_EQ(main->settings().POS_Id, "42") << row.what << ": the new values hold until the end";
  }
}

}  // namespace
