// The host's settings: the typed key, the fallback INI file and the window
// positions, read and written through real files.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>

#include "host/core/log_text.h"
#include "host/platform/ini_file.h"
#include "host/platform/registry_key.h"
#include "host/core/settings.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::sandbox;
using platform::registry_key;
using platform::value_type;
using S = host_settings;

class Settings : public ::testing::Test {
 protected:
  void write(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }
  std::string read(const fs::path &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Settings read from the key, in "state".
  static host_settings from_key(quint8 state) {
    host_settings s;
    s.source = settings_source::key;
    s.sysstate = state;
    return s;
  }
  registry_key open_key() {
    std::optional<registry_key> key = registry_key::open(paths_.registry, false);
    EXPECT_TRUE(key.has_value());
    return key ? *key : *registry_key::open(paths_.registry, true);
  }

  sandbox box_;
  settings_paths paths_{QString::fromStdString(box_.registry().string()),
                        QString::fromStdString((box_.ini_dir() / "TavolyNb.ini").string()),
                        QString::fromStdString((box_.forms_dir() / "TavolyForms.ini").string())};
};

TEST_F(Settings, KeyKeepsTypesAndMatchesNamesWithoutCase) {
  std::optional<registry_key> key = registry_key::open(paths_.registry, true);
  ASSERT_TRUE(key);
  key->set_text("PosID", "7");
  key->set_dword("Prn_Baud", 0xFFFFFFFF);
  key->set_text("Quoted", "say \"hi\"\\ now\nnext");
  key->set_dword("posid", 3);  // the same value under another spelling
  ASSERT_TRUE(key->save());

  const registry_key again = open_key();
  const auto posid = again.value("POSID");
  ASSERT_TRUE(posid);
  EXPECT_EQ(posid->type, value_type::dword);
  EXPECT_EQ(posid->number, 3u);
  EXPECT_EQ(again.value("prn_baud")->number, 0xFFFFFFFFu);
  EXPECT_EQ(again.value("Quoted")->type, value_type::text);
  EXPECT_EQ(again.value("Quoted")->text, "say \"hi\"\\ now\nnext");
  EXPECT_FALSE(again.value("Missing"));
  EXPECT_NE(read(box_.registry()).find("\"PosID\"=dword:00000003"), std::string::npos);
}

// Saving a key rewrites only the lines of the values set and adds new
// values at the end: comments, other values in their own forms, and line
// ends stay as written.
TEST_F(Settings, KeyKeepsTheLinesOfValuesNotSet) {
  const struct {
    const char *what;
    std::string before;
    bool set;  // Prn_Baud set to 9600 and "Added" added
    std::string after;
  } rows[] = {
      {"comments and CR LF ends", "; by hand\r\n\"POSID\"=\"1\"\r\n\"Prn_Baud\"=dword:0000258A\r\n\n; end\n", true,
       "; by hand\r\n\"POSID\"=\"1\"\r\n\"Prn_Baud\"=dword:00002580\r\n\n; end\n\"Added\"=\"x\"\n"},
      {"no line feed at the end", "\"POSID\"=\"1\"\n\"Prn_Baud\"=dword:0000258A", true,
       "\"POSID\"=\"1\"\n\"Prn_Baud\"=dword:00002580\n\"Added\"=\"x\"\n"},
      {"nothing set", "\"POSID\"=\"1\"\n\"Prn_Baud\"=dword:0000258A", false,
       "\"POSID\"=\"1\"\n\"Prn_Baud\"=dword:0000258A"},
      {"a name given twice: the later line counts", "\"PRN_BAUD\"=dword:00000001\n\"Prn_Baud\"=dword:00000002\n", true,
       "\"PRN_BAUD\"=dword:00000001\n\"PRN_BAUD\"=dword:00002580\n\"Added\"=\"x\"\n"},
  };
  for (const auto &row : rows) {
    write(box_.registry(), row.before);
    registry_key key = open_key();
    if (row.set) {
      key.set_dword("Prn_Baud", 9600);
      key.set_text("Added", "x");
    }
    ASSERT_TRUE(key.save()) << row.what;
    EXPECT_EQ(read(box_.registry()), row.after) << row.what;
    EXPECT_EQ(open_key().value("Prn_Baud")->number, row.set ? 9600u : 0x258Au) << row.what;
  }
}

TEST_F(Settings, KeyOpensOnlyWithFullAccess) {
  EXPECT_FALSE(registry_key::open(paths_.registry, false));  // missing and not created
  write(box_.registry(), "\"PosID\"=\"4\"\n");
  chmod(box_.registry().c_str(), 0444);
  if (geteuid() != 0) {  // the superuser may write anything
    EXPECT_FALSE(registry_key::open(paths_.registry, false));
    EXPECT_EQ(load_settings(paths_).POS_Id, "1");  // the INI branch
    EXPECT_FALSE(save_state(from_key(ssDisabled), paths_));
  }
  chmod(box_.registry().c_str(), 0644);
  EXPECT_EQ(load_settings(paths_).POS_Id, "4");
  // A damaged key is read as far as it can be, says which lines it could
  // not read, and is never written over.
  const std::string damaged = "\"PosID\"=\"4\"\ngarbage\n\"McastPort\"=dword:00000fa0\n\"Binding\"=\"10.0.0.1\n";
  write(box_.registry(), damaged);
  QStringList problems;
  const host_settings s = load_settings(paths_, &problems);
  EXPECT_EQ(s.POS_Id, "4");
  EXPECT_EQ(s.POS_port, 4000);
  EXPECT_EQ(s.binding, "0.0.0.0");
  EXPECT_EQ(problems, (QStringList{paths_.registry + " line 2 is not read: it is not a value",
                                   paths_.registry + " line 4 is not read: it is not a value"}));
  EXPECT_EQ(s.source, settings_source::key);
  const QStringList failure{"Could not open the registry (" + paths_.registry + ")"};
  EXPECT_EQ(save_state(from_key(ssDisabled), paths_).problems, failure);
  host_settings changed = s;
  changed.POS_Id = "5";
  const settings_saved saved = save_settings(s, changed, paths_);
  EXPECT_FALSE(saved);
  EXPECT_EQ(saved.problems, failure);
  EXPECT_TRUE(saved.done.isEmpty());
  EXPECT_EQ(read(box_.registry()), damaged);
  // The serial device map is only ever read whole.
  EXPECT_FALSE(registry_key::open_read_only(paths_.registry));
}

TEST_F(Settings, EmptyMachineUsesTheIniDefaults) {
  const host_settings s = load_settings(paths_);
  EXPECT_EQ(s.POS_Id, "1");
  EXPECT_EQ(s.outputprn, "LPT");
  EXPECT_EQ(s.Lptnum, 1);
  EXPECT_TRUE(s.outputuni);
  EXPECT_EQ(s.InputDevice, "Com54");
  EXPECT_TRUE(s.InputEnabled);
  EXPECT_TRUE(s.slave_local);
  EXPECT_EQ(s.POS_port, 12345);
  EXPECT_EQ(s.binding, "0.0.0.0");
  EXPECT_EQ(s.sysstate, ssEnabled);
  EXPECT_FALSE(s.extended_keys);
  EXPECT_TRUE(s.track_focus);
  EXPECT_EQ(s.scantype, "Keyboard");
  EXPECT_EQ(s.scanIntPort, 57);
}

TEST_F(Settings, KeyWithoutPosIdFallsBackToTheIniFileAndItsFixedValues) {
  write(box_.registry(), "\"Binding\"=\"10.0.0.9\"\n\"WebPort\"=dword:00000050\n");
  write(box_.ini_dir() / "TavolyNb.ini",
        "[network]\nposid=12\nPort=4000\nBinding=192.168.1.5\n"
        "[Printer]\nBaud=9600\nInputEnabled=0\nParity=odd\n"
        "[Misc]\nEnabled=0\nOutputPrn=FILE\nExtendedKeys=1\nSuppress=1\nCaptureTime=45\n");
  const host_settings s = load_settings(paths_);
  EXPECT_EQ(s.POS_Id, "12");  // section and key names without case
  EXPECT_EQ(s.binding, "192.168.1.5");
  EXPECT_EQ(s.POS_port, 4000);
  EXPECT_EQ(s.PRNOutputBaud, 9600);
  EXPECT_EQ(s.PRNOutputParity, 0);  // not a number: the default
  EXPECT_FALSE(s.InputEnabled);
  EXPECT_EQ(s.sysstate, ssDisabled);
  EXPECT_EQ(s.outputprn, "FILE");
  EXPECT_EQ(s.capture_time, 45);
  // Keys the file cannot set keep their fixed values.
  EXPECT_FALSE(s.extended_keys);
  EXPECT_FALSE(s.suppress);
  EXPECT_EQ(s.scweb_port, 0);
  EXPECT_EQ(s.kbdformdelay, 50);
}

TEST_F(Settings, KeyWithOnlyPosIdGivesTheKeyDefaults) {
  write(box_.registry(), "\"POSID\"=\"3\"\n");
  write(box_.ini_dir() / "TavolyNb.ini", "[Network]\nPosID=99\n");
  const host_settings s = load_settings(paths_);
  EXPECT_EQ(s.POS_Id, "3");
  EXPECT_FALSE(s.InputEnabled);  // differs from the INI default
  EXPECT_TRUE(s.extended_keys);  // differs from the INI default
  EXPECT_EQ(s.InputDevice, "Com54");
  EXPECT_EQ(s.PRNOutputBaud, 19200);
  EXPECT_EQ(s.netmask, "255.255.255.255");
  EXPECT_EQ(s.sysstate, ssEnabled);
  EXPECT_EQ(s.scanframing, 1);
  EXPECT_EQ(s.postitletrack, 1);
}

TEST_F(Settings, SavedValuesReadBackAndStateIsWrittenApart) {
  write(box_.registry(), "\"PosID\"=\"1\"\n");
  const host_settings loaded = load_settings(paths_);
  host_settings s = loaded;
  ASSERT_EQ(s.source, settings_source::key);
  s.POS_Id = "42";
  s.binding = "127.0.0.1";
  s.PRNOutputBaud = 115200;
  s.PromoPrn = "Promo queue";
  s.promo_enabled = true;
  s.InputEnabled = false;
  s.upgradepolicy = 2;
  s.secondary = 1;
  s.scantype = "Serial";
  s.postitle = "POS \"main\"";
  s.extended_keys = true;
  s.sysstate = ssStandby;
  const settings_saved saved = save_settings(loaded, s, paths_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.done, QStringList{"Settings saved to " + paths_.registry});
  EXPECT_FALSE(open_key().value("State"));  // the state is not among the settings saved

  ASSERT_TRUE(save_state(s, paths_));
  const host_settings back = load_settings(paths_);
  EXPECT_EQ(back.POS_Id, "42");
  EXPECT_EQ(back.binding, "127.0.0.1");
  EXPECT_EQ(back.PRNOutputBaud, 115200);
  EXPECT_EQ(back.PromoPrn, "Promo queue");
  EXPECT_TRUE(back.promo_enabled);
  EXPECT_FALSE(back.InputEnabled);
  EXPECT_EQ(back.upgradepolicy, 2);
  EXPECT_EQ(back.secondary, 1);
  EXPECT_EQ(back.scantype, "Serial");
  EXPECT_EQ(back.postitle, "POS \"main\"");
  EXPECT_TRUE(back.extended_keys);
  EXPECT_EQ(back.sysstate, ssStandby);

  // Each setting changed is written, with its own type, "PosID" in that
  // spelling; those left at the key's defaults are not.
  const std::string text = read(box_.registry());
  EXPECT_NE(text.find("\"PosID\"=\"42\""), std::string::npos);
  EXPECT_NE(text.find("\"Secondary\"=dword:00000001"), std::string::npos);
  EXPECT_NE(text.find("\"ScanType\"=\"Serial\""), std::string::npos);
  EXPECT_EQ(text.find("Prn_InputEnabled"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);  // nine settings changed and the state
}

TEST_F(Settings, WrongTypeInTheKeyStopsLoadingAndNamesTheValue) {
  write(box_.registry(), "\"POSID\"=\"3\"\n\"Prn_Port\"=\"2\"\n");
  try {
    load_settings(paths_);
    FAIL() << "loaded";
  } catch (const settings_error &error) {
    EXPECT_NE(std::string(error.what()).find("\"Prn_Port\""), std::string::npos) << error.what();
  }
  write(box_.registry(), "\"POSID\"=dword:00000003\n");
  EXPECT_THROW(load_settings(paths_), settings_error);
}

TEST_F(Settings, WindowPositionsAreKeptPerToken) {
  qint32 top = 0;
  qint32 left = 0;
  Getformposition(top, left, "alert1", paths_);
  EXPECT_EQ(top, -1);
  EXPECT_EQ(left, -1);
  Saveformposition(120, 340, "alert1", paths_);
  Saveformposition(5, 6, "alert2", paths_);
  Getformposition(top, left, "alert1", paths_);
  EXPECT_EQ(top, 120);
  EXPECT_EQ(left, 340);
  const std::string text = read(box_.forms_dir() / "TavolyForms.ini");
  EXPECT_NE(text.find("[alert1]\nx=340\ny=120"), std::string::npos) << text;
  write(box_.forms_dir() / "TavolyForms.ini", "[alert3]\nx=10\n");
  Getformposition(top, left, "alert3", paths_);
  EXPECT_EQ(left, 10);
  EXPECT_EQ(top, -1);
}

}  // namespace

namespace {

TEST_F(Settings, DeviceMapNamesPortsByNumberInTheFileAndTheKey) {
  setenv("TAVOLY_COM_DIR", "/dev", 1);
  setenv("TAVOLY_LPT_DIR", "/dev", 1);
  write(box_.ini_dir() / "TavolyNb.ini",
        "[Printer]\nInputBaud=9600\nInputDataBits=7\nInputParity=2\n"
        "[Devices]\nCOM3=/dev/ttyUSB0\nLPT1=/dev/usb/lp0\nCOM4=\n");
  host_settings s = load_settings(paths_);
  EXPECT_EQ(com_device(s, 3), "/dev/ttyUSB0");
  EXPECT_EQ(com_device(s, 4), "/dev/ttyS3");  // empty: the default
  EXPECT_EQ(lpt_device(s, 1), "/dev/usb/lp0");
  EXPECT_EQ(lpt_device(s, 2), "/dev/lp1");
  EXPECT_EQ((std::array{s.InputBaud, s.InputDataBits, s.InputParity, s.InputStop}), (std::array{9600, 7, 2, 1}));
  EXPECT_EQ(s.PRNOutputBaud, 19200);  // the printer's line is its own

  // Back into the file it came from, and into the key.
  const host_settings from_file = s;
  s.POS_Id = "5";
  s.lpt_devices[1] = "/dev/usb/lp1";
  ASSERT_TRUE(save_settings(from_file, s, paths_));
  EXPECT_EQ(load_settings(paths_), s);
  write(box_.registry(), "\"PosID\"=\"1\"\n");
  const host_settings from_key = load_settings(paths_);
  ASSERT_EQ(from_key.source, settings_source::key);
  host_settings changed = from_key;
  changed.com_devices[3] = "/dev/ttyUSB0";
  changed.lpt_devices[1] = "/dev/usb/lp1";
  ASSERT_TRUE(save_settings(from_key, changed, paths_));
  EXPECT_EQ(load_settings(paths_), changed);
  unsetenv("TAVOLY_COM_DIR");
  unsetenv("TAVOLY_LPT_DIR");
}

}  // namespace

namespace {

// A setting's value as text, for the table below.
using reader = std::function<QString(const host_settings &)>;
template <typename T>
reader number(T host_settings::*member) {
  return [member](const host_settings &s) { return QString::number(s.*member); };
}
reader text(QString host_settings::*member) {
  return [member](const host_settings &s) { return s.*member; };
}

// Values in range read as they stand; a number out of range or not a number
// gives the setting's default and one line naming the setting and the value.
TEST_F(Settings, NumbersOutOfRangeOrNotNumbersTakeTheDefaultAndAreReported) {
  struct row {
    bool in_key;  // else in the file
    const char *contents;
    reader value;
    const char *expected;
    const char *problem;  // none when the value is taken
  };
  const row rows[] = {
      {false, "[Network]\nPort=99999999", number(&S::POS_port), "12345",
       "Setting [Network] Port is \"99999999\", not a number from 1 to 65535: 12345 is used"},
      {false, "[Network]\nPort=0", number(&S::POS_port), "12345",
       "Setting [Network] Port is \"0\", not a number from 1 to 65535: 12345 is used"},
      {false, "[Network]\nPort=0x10", number(&S::POS_port), "12345",
       "Setting [Network] Port is \"0x10\", not a number from 1 to 65535: 12345 is used"},
      {false, "[Network]\nPort=65535", number(&S::POS_port), "65535", nullptr},
      {false, "[Network]\nPort = 4000 ; the link's port", number(&S::POS_port), "4000", nullptr},
      {false, "[Network]\nPort=", number(&S::POS_port), "12345", nullptr},
      {false, "[Network]\nPosID=abc", text(&S::POS_Id), "1",
       "Setting [Network] PosID is \"abc\", not a number from 1 to 2147483647: 1 is used"},
      {false, "[Network]\nPosID=0", text(&S::POS_Id), "1",
       "Setting [Network] PosID is \"0\", not a number from 1 to 2147483647: 1 is used"},
      {false, "[Network]\nPosID=+5", text(&S::POS_Id), "1",
       "Setting [Network] PosID is \"+5\", not a number from 1 to 2147483647: 1 is used"},
      {false, "[Network]\nPosID=2147483648", text(&S::POS_Id), "1",
       "Setting [Network] PosID is \"2147483648\", not a number from 1 to 2147483647: 1 is used"},
      {false, "[Network]\nPosID=2147483647", text(&S::POS_Id), "2147483647", nullptr},
      {false, "[Network]\nPosID=007", text(&S::POS_Id), "007", nullptr},
      {false, "[Printer]\nBaud=-9600", number(&S::PRNOutputBaud), "19200",
       "Setting [Printer] Baud is \"-9600\", not a number from 50 to 4000000: 19200 is used"},
      {false, "[Printer]\nBaud=115200", number(&S::PRNOutputBaud), "115200", nullptr},
      {false, "[Printer]\nStopBits=3", number(&S::PRNOutputStop), "1",
       "Setting [Printer] StopBits is \"3\", not a number from 1 to 2: 1 is used"},
      {false, "[Printer]\nParity=odd", number(&S::PRNOutputParity), "0",
       "Setting [Printer] Parity is \"odd\", not a number from 0 to 2: 0 is used"},
      {false, "[Printer]\nFlow=3", number(&S::PRNFlow), "0",
       "Setting [Printer] Flow is \"3\", not a number from 0 to 2: 0 is used"},
      {false, "[Printer]\nLpt=0", number(&S::Lptnum), "1",
       "Setting [Printer] Lpt is \"0\", not a number from 1 to 256: 1 is used"},
      {false, "[Printer]\nLpt=256", number(&S::Lptnum), "256", nullptr},
      {false, "[Printer]\nPort=257", number(&S::PRNOutputPort), "1",
       "Setting [Printer] Port is \"257\", not a number from 0 to 256: 1 is used"},
      {false, "[Printer]\nPort=0", number(&S::PRNOutputPort), "0", nullptr},
      {false, "[Printer]\nInputDataBits=9", number(&S::InputDataBits), "8",
       "Setting [Printer] InputDataBits is \"9\", not a number from 5 to 8: 8 is used"},
      {false, "[Printer]\nInputBaud=4000001", number(&S::InputBaud), "19200",
       "Setting [Printer] InputBaud is \"4000001\", not a number from 50 to 4000000: 19200 is used"},
      {false, "[Printer]\nInputStopBits=0", number(&S::InputStop), "1",
       "Setting [Printer] InputStopBits is \"0\", not a number from 1 to 2: 1 is used"},
      {false, "[Misc]\nUpgrades=3", number(&S::upgradepolicy), "0",
       "Setting [Misc] Upgrades is \"3\", not a number from 0 to 2: 0 is used"},
      {false, "[Misc]\nMinLen=3", number(&S::kbd_min_len), "5",
       "Setting [Misc] MinLen is \"3\", not a number from 4 to 20: 5 is used"},
      {false, "[Misc]\nCaptureTime=200", number(&S::capture_time), "200", nullptr},
      {false, "[Misc]\nCaptureTime=201", number(&S::capture_time), "30",
       "Setting [Misc] CaptureTime is \"201\", not a number from 10 to 200: 30 is used"},
      {false, "[Misc]\nEnabled=no", number(&S::sysstate), "0",
       "Setting [Misc] Enabled is \"no\", not a number: 1 is used"},
      {false, "[Misc]\nEnabled=2", number(&S::sysstate), "0", nullptr},
      {false, "[Misc]\nSlaveLocal=yes", number(&S::slave_local), "1",
       "Setting [Misc] SlaveLocal is \"yes\", not a number: 1 is used"},
      {false, "[Misc]\nOutputPrn=file", text(&S::outputprn), "FILE", nullptr},
      {false, "[Misc]\nOutputPrn=Winprn", text(&S::outputprn), "WINPRN", nullptr},
      // The port set tells about an output that names none.
      {false, "[Misc]\nOutputPrn=BANANA", text(&S::outputprn), "BANANA", nullptr},
      {true, "\"POSID\"=\"abc\"", text(&S::POS_Id), "1",
       "Setting POSID is \"abc\", not a number from 1 to 2147483647: 1 is used"},
      {true, "\"POSID\"=\"5\"\n\"McastPort\"=dword:05f5e0ff", number(&S::POS_port), "12345",
       "Setting McastPort is \"99999999\", not a number from 1 to 65535: 12345 is used"},
      {true, "\"POSID\"=\"5\"\n\"McastPort\"=dword:0000ffff", number(&S::POS_port), "65535", nullptr},
      {true, "\"POSID\"=\"5\"\n\"Prn_Baud\"=dword:ffffffff", number(&S::PRNOutputBaud), "19200",
       "Setting Prn_Baud is \"4294967295\", not a number from 50 to 4000000: 19200 is used"},
      {true, "\"POSID\"=\"5\"\n\"State\"=dword:00000003", number(&S::sysstate), "0",
       "Setting State is \"3\", not a number from 0 to 2: 0 is used"},
      {true, "\"POSID\"=\"5\"\n\"State\"=dword:00000002", number(&S::sysstate), "2", nullptr},
      {true, "\"POSID\"=\"5\"\n\"Upgrades\"=dword:00000100", number(&S::upgradepolicy), "0",
       "Setting Upgrades is \"256\", not a number from 0 to 2: 0 is used"},
      {true, "\"POSID\"=\"5\"\n\"ScanFraming\"=dword:00000013", number(&S::scanframing), "1",
       "Setting ScanFraming is \"19\", not a number from 0 to 18: 1 is used"},
      {true, "\"POSID\"=\"5\"\n\"KbdFormDelay\"=dword:000001f5", number(&S::kbdformdelay), "50",
       "Setting KbdFormDelay is \"501\", not a number from 0 to 500: 50 is used"},
      {true, "\"POSID\"=\"5\"\n\"WebPort\"=dword:00010000", number(&S::scweb_port), "0",
       "Setting WebPort is \"65536\", not a number from 0 to 65535: 0 is used"},
      {true, "\"POSID\"=\"5\"\n\"ScanIntPort\"=dword:00000000", number(&S::scanIntPort), "57",
       "Setting ScanIntPort is \"0\", not a number from 1 to 256: 57 is used"},
      {true, "\"POSID\"=\"5\"\n\"ScanWord\"=dword:00000007", number(&S::scanWord), "7", nullptr},
      {true, "\"POSID\"=\"5\"\n\"TrackPOSTitle\"=dword:00000003", number(&S::postitletrack), "1",
       "Setting TrackPOSTitle is \"3\", not a number from 0 to 2: 1 is used"},
      {true, "\"POSID\"=\"5\"\n\"SlowKeys\"=dword:00000007", number(&S::slow_keys), "1", nullptr},
      // Addresses: four numbers of 0 to 255; a mask's bits ones, then zeros.
      {false, "[Network]\nBinding=999.1.1.1", text(&S::binding), "0.0.0.0",
       "Setting [Network] Binding is \"999.1.1.1\", not an IPv4 address: 0.0.0.0 is used"},
      {false, "[Network]\nBinding=localhost", text(&S::binding), "0.0.0.0",
       "Setting [Network] Binding is \"localhost\", not an IPv4 address: 0.0.0.0 is used"},
      {false, "[Network]\nBinding=10.1.2", text(&S::binding), "0.0.0.0",
       "Setting [Network] Binding is \"10.1.2\", not an IPv4 address: 0.0.0.0 is used"},
      {false, "[Network]\nBinding=10.01.2.3", text(&S::binding), "0.0.0.0",
       "Setting [Network] Binding is \"10.01.2.3\", not an IPv4 address: 0.0.0.0 is used"},
      {false, "[Network]\nBinding=", text(&S::binding), "0.0.0.0", nullptr},
      {false, "[Network]\nBinding=10.255.0.7", text(&S::binding), "10.255.0.7", nullptr},
      {false, "[Network]\nNetmask=banana", text(&S::netmask), "255.255.255.255",
       "Setting [Network] Netmask is \"banana\", not a subnet mask: 255.255.255.255 is used"},
      {false, "[Network]\nNetmask=255.0.255.0", text(&S::netmask), "255.255.255.255",
       "Setting [Network] Netmask is \"255.0.255.0\", not a subnet mask: 255.255.255.255 is used"},
      {false, "[Network]\nNetmask=255.255.240.0", text(&S::netmask), "255.255.240.0", nullptr},
      {false, "[Network]\nNetmask=0.0.0.0", text(&S::netmask), "0.0.0.0", nullptr},
      {true, "\"POSID\"=\"5\"\n\"Binding\"=\"::1\"", text(&S::binding), "0.0.0.0",
       "Setting Binding is \"::1\", not an IPv4 address: 0.0.0.0 is used"},
  };
  for (const row &r : rows) {
    fs::remove(box_.registry());
    fs::remove(box_.ini_dir() / "TavolyNb.ini");
    write(r.in_key ? box_.registry() : box_.ini_dir() / "TavolyNb.ini", std::string(r.contents) + '\n');
    QStringList problems;
    const host_settings s = load_settings(paths_, &problems);
    EXPECT_EQ(r.value(s), r.expected) << r.contents;
    if (r.problem == nullptr) {
      EXPECT_EQ(problems, QStringList()) << r.contents;
      continue;
    }
    // Named with its file and the line that holds it: the last.
    QString problem = r.problem;
    const fs::path file = r.in_key ? box_.registry() : box_.ini_dir() / "TavolyNb.ini";
    const auto line = std::count(r.contents, r.contents + std::strlen(r.contents), '\n') + 1;
    problem.insert(problem.indexOf(" is \""), " in " + QString::fromStdString(file.string()) + " line " +
                                                  QString::number(line));
    EXPECT_EQ(problems, QStringList{problem}) << r.contents;
  }
}

// The commented sample file reads without a word and gives the defaults.
TEST_F(Settings, TheSampleFileLoadsWithoutProblems) {
  const fs::path sample = SETTINGS_SAMPLE;
  ASSERT_TRUE(fs::exists(sample));
  fs::copy_file(sample, box_.ini_dir() / "TavolyNb.ini");
  QStringList problems;
  const host_settings s = load_settings(paths_, &problems);
  EXPECT_EQ(problems, QStringList());
  EXPECT_EQ(s.POS_Id, "1");
  EXPECT_EQ(s.POS_port, 12345);
  EXPECT_EQ(s.outputprn, "LPT");
  EXPECT_EQ(s.FilePrn, "");
  EXPECT_EQ(s.PRNOutputBaud, 19200);
  EXPECT_TRUE(s.com_devices.empty());
}

// The settings dialog takes numbers and addresses back as loading would.
TEST_F(Settings, NumbersKeptInRangeAsLoadingKeepsThem) {
  host_settings s = load_settings(paths_);
  s.POS_Id = "0";
  s.PRNOutputPort = 300;
  s.scweb_port = 70000;
  s.InputBaud = 9600;
  s.binding = "999.1.1.1";
  s.netmask = "255.255.0.255";
  EXPECT_EQ(keep_in_range(s), (QStringList{
                                  "Setting POSID is \"0\", not a number from 1 to 2147483647: 1 is used",
                                  "Setting Binding is \"999.1.1.1\", not an IPv4 address: 0.0.0.0 is used",
                                  "Setting Netmask is \"255.255.0.255\", not a subnet mask: 255.255.255.255 is used",
                                  "Setting Prn_Port is \"300\", not a number from 0 to 256: 1 is used",
                                  "Setting WebPort is \"70000\", not a number from 0 to 65535: 0 is used",
                              }));
  EXPECT_EQ(s.POS_Id, "1");
  EXPECT_EQ(s.PRNOutputPort, 1);
  EXPECT_EQ(s.scweb_port, 0);
  EXPECT_EQ(s.binding, "0.0.0.0");
  EXPECT_EQ(s.netmask, "255.255.255.255");
  EXPECT_EQ(s.InputBaud, 9600);
  EXPECT_TRUE(keep_in_range(s).isEmpty());
}

// Lines of the file that cannot be read are reported once each by number;
// none takes the lines after it along.
TEST_F(Settings, UnreadableLinesOfTheFileAreReportedAndTheRestIsRead) {
  const fs::path file = box_.ini_dir() / "TavolyNb.ini";
  write(file,
        "[Network]\n"                // 1
        "PosID=12\r\n"               // 2
        "this line is broken\n"      // 3
        "Port=\"4000\n"              // 4: the quote is not closed
        "Binding=10.0.0.9\n"         // 5
        "[Misc\n"                    // 6
        "OutputPrn=LOG\n"            // 7: in no section
        "  [Misc] ; the rest\n"      // 8
        "CaptureTime=\"45\" ; ms\n"  // 9
        "\xff\xfe=1\n"               // 10
        "=5\n"                       // 11
        "Min\x01Len=7\n"             // 12
        "MinLen=6 ; keys\n"          // 13
        "; Upgrades=2\n"             // 14
        "# Upgrades=2\n");           // 15
  QStringList problems;
  const host_settings s = load_settings(paths_, &problems);
  EXPECT_EQ(s.POS_Id, "12");
  EXPECT_EQ(s.POS_port, 12345);
  EXPECT_EQ(s.binding, "10.0.0.9");
  EXPECT_EQ(s.outputprn, "LPT");
  EXPECT_EQ(s.capture_time, 45);
  EXPECT_EQ(s.kbd_min_len, 6);
  EXPECT_EQ(s.upgradepolicy, 0);
  const QString at = paths_.ini + " line ";
  EXPECT_EQ(problems, (QStringList{
                          at + "3 is not read: it is neither a section, a key with '=' nor a comment",
                          at + "4 is not read: the quote of the value is not closed",
                          at + "6 is not read: the section name has no closing ']'",
                          at + "7 is not read: the key is in no section",
                          at + "10 is not read: it is not UTF-8 text",
                          at + "11 is not read: the key before '=' is missing",
                          at + "12 is not read: it holds a control character",
                      }));

  // A file of nothing but mistakes fills no log: twenty lines, then how many more.
  std::string broken;
  for (int i = 0; i < 50; ++i) broken += "broken\n";
  write(file, broken + "[Network]\nPosID=3\n");
  problems.clear();
  EXPECT_EQ(load_settings(paths_, &problems).POS_Id, "3");
  ASSERT_EQ(problems.size(), 21);
  EXPECT_TRUE(problems.at(19).startsWith(at + "20 is not read")) << problems.at(19).toStdString();
  EXPECT_EQ(problems.back(), paths_.ini + ": 30 more lines are not read");
}

// Every number loading gives, with the range it can mean.
struct bounded {
  const char *name;
  qint64 value, low, high;
};
std::vector<bounded> numbers_of(const host_settings &s) {
  return {
      {"McastPort", s.POS_port, 1, 65535},         {"Prn_Port", s.PRNOutputPort, 0, 256},
      {"Prn_Baud", s.PRNOutputBaud, 50, 4000000},  {"Prn_StopBits", s.PRNOutputStop, 1, 2},
      {"Prn_Parity", s.PRNOutputParity, 0, 2},     {"Prn_Flow", s.PRNFlow, 0, 2},
      {"Prn_Lpt", s.Lptnum, 1, 256},               {"Prn_InputBaud", s.InputBaud, 50, 4000000},
      {"Prn_InputDataBits", s.InputDataBits, 5, 8}, {"Prn_InputParity", s.InputParity, 0, 2},
      {"Prn_InputStopBits", s.InputStop, 1, 2},     {"Upgrades", s.upgradepolicy, 0, 2},
      {"Scan_MinLen", s.kbd_min_len, 4, 20},        {"CaptureTime", s.capture_time, 10, 200},
      {"State", s.sysstate, 0, 2},                  {"Secondary", s.secondary, 0, 1},
      {"ScanFraming", s.scanframing, 0, 18},        {"ScanBaud", s.scanbaud, 50, 4000000},
      {"ScanPort", s.scanport, 0, 256},             {"ScanIntPort", s.scanIntPort, 1, 256},
      {"ScanWord", s.scanWord, 5, 8},               {"ScanStop", s.scanStop, 1, 2},
      {"ScanParity", s.ScanParity, 0, 2},           {"KbdFormDelay", s.kbdformdelay, 0, 500},
      {"WebPort", s.scweb_port, 0, 65535},          {"TrackPOSTitle", s.postitletrack, 0, 2},
  };
}

// Random settings files and keys: random bytes, and a good one with random
// damage. Loading never fails (but for a value of the wrong type in the
// key), every number lands in its range, the POS number is a number, and
// a good section after the damage is still read.
// A settings file with a value for most keys it has.
const std::string kGoodIni =
    "[Network]\nPosID=12\nBinding=10.0.0.9\nNetmask=255.255.255.0\nPort=4000\n[Misc]\nOutputPrn=file\nEnabled=1\nMinLen=6\n"
    "CaptureTime=45\nUpgrades=1\n[Printer]\nInputDev=/dev/ttyUSB0\nBaud=9600\nStopBits=2\nParity=1\n"
    "Flow=2\nLpt=2\nPort=3\nInputBaud=9600\nInputDataBits=7\nInputParity=2\nInputStopBits=2\n"
    "File=\"/tmp/printer out\" ; a file\n[Devices]\nCOM3=/dev/ttyUSB1\n";

// "text" with a few random changes: bytes changed, pieces of settings
// syntax put in, parts cut out or repeated.
std::string damaged(std::string text, std::mt19937 &random) {
  static const std::vector<std::string> fragments = {
      "[", "]", "=", "\"", ";", "#", "\r", "\n", std::string(1, '\0'), "\xff", "\xc3", "99999999", "-1", "abc",
      "dword:", "0x", " ", "\t", "[Misc]", "Port=", "PosID=", "\"POSID\"=", "4294967295", "\\", ".", "256", "0",
  };
  for (int n = static_cast<int>(random() % 6) + 1; n > 0; --n) {
    const std::size_t at = text.empty() ? 0 : random() % text.size();
    switch (random() % 4) {
      case 0:
        if (!text.empty()) text[at] = static_cast<char>(random());
        break;
      case 1:
        text.insert(at, fragments[random() % fragments.size()]);
        break;
      case 2:
        text.erase(at, random() % 12);
        break;
      default:
        text.insert(at, text.substr(random() % (text.size() + 1), random() % 40));
        break;
    }
  }
  return text;
}

TEST_F(Settings, AnySettingsFileLoadsWithEveryNumberInRange) {
  const std::string &good_ini = kGoodIni;
  const std::string good_key =
      "\"POSID\"=\"12\"\n\"McastPort\"=dword:00000fa0\n\"Prn_Baud\"=dword:00002580\n\"State\"=dword:00000002\n"
      "\"ScanFraming\"=dword:00000012\n\"KbdFormDelay\"=dword:000001f4\n\"WebPort\"=dword:00001f90\n"
      "\"ScanWord\"=dword:00000007\n\"Upgrades\"=dword:00000001\n\"Binding\"=\"10.0.0.9\"\n"
      "\"Netmask\"=\"255.255.254.0\"\n\"COM3\"=\"/dev/ttyUSB1\"\n";
  const std::string ini_tail = "\n[Network]\nPosID=4321\n[Misc]\nCaptureTime=77\n";
  const std::string key_tail = "\n\"POSID\"=\"4321\"\n\"CaptureTime\"=dword:0000004d\n";
  std::mt19937 random(20250607);
  const auto random_bytes = [&] {
    std::string text(random() % 300, '\0');
    for (char &c : text) c = static_cast<char>(random());
    return text;
  };
  int wrong_types = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool in_key = round % 2 == 1;
    const bool from_good = round % 4 < 2;
    fs::remove(box_.registry());
    fs::remove(box_.ini_dir() / "TavolyNb.ini");
    const std::string contents = from_good ? damaged(in_key ? good_key : good_ini, random) : random_bytes();
    write(in_key ? box_.registry() : box_.ini_dir() / "TavolyNb.ini", contents + (in_key ? key_tail : ini_tail));
    QStringList problems;
    host_settings s;
    try {
      s = load_settings(paths_, &problems);
    } catch (const settings_error &) {
      ASSERT_TRUE(in_key) << contents;
      ++wrong_types;
      continue;
    }
    for (const bounded &b : numbers_of(s)) {
      ASSERT_TRUE(b.value >= b.low && b.value <= b.high) << b.name << '=' << b.value << " from\n" << contents;
    }
    ASSERT_EQ(s.POS_Id, "4321") << contents;
    ASSERT_EQ(s.capture_time, 77) << contents;
    // The sockets get the addresses the settings say, and a mask.
    ASSERT_EQ(QHostAddress(s.binding).toString(), s.binding) << contents;
    ASSERT_EQ(QHostAddress(s.binding).protocol(), QAbstractSocket::IPv4Protocol) << contents;
    ASSERT_TRUE(is_subnet_mask(s.netmask)) << s.netmask.toStdString() << " from\n" << contents;
    for (const QString &problem : problems) {
      ASSERT_FALSE(problem.isEmpty());
      ASSERT_LE(problem.size(), 2 * kLoggedTextShown + 200) << problem.toStdString();
    }
  }
  EXPECT_LT(wrong_types, 1000);
}

}  // namespace

namespace {

// Settings read from the file go back into it: only the lines of values
// that changed change, in place; a key the file lacks goes below the last
// line of its section, a section it lacks at the end; every other line,
// read or not, stays as it was, line ends included.
TEST_F(Settings, SavingToTheFileChangesOnlyTheLinesOfChangedValues) {
  const fs::path file = box_.ini_dir() / "TavolyNb.ini";
  write(file,
        "; Terminal 7\r\n"
        "[Network]\r\n"
        "PosID=7\r\n"
        "Port = 4000 ; the link's port\r\n"
        "Extra=kept\r\n"
        "\r\n"
        "[printer]\r\n"
        "file=\"/tmp/old\"\r\n"
        "Baud=99999999\r\n"
        "this line is broken\r\n"
        "InputDev=/dev/ttyS0\r\n"
        "[Devices]\r\n"
        "COM3=/dev/ttyUSB0\r\n"
        "[Network]\r\n"
        "Binding=10.0.0.1\r\n");
  QStringList problems;
  const host_settings loaded = load_settings(paths_, &problems);
  host_settings s = loaded;
  ASSERT_EQ(s.source, settings_source::ini);
  ASSERT_EQ(problems.size(), 2);  // the baud rate and the broken line
  s.POS_Id = "8";
  s.POS_port = 54000;
  s.FilePrn = "/tmp/new; copy";
  s.binding = "10.0.0.2";
  s.netmask = "255.255.255.0";
  s.WinPrn = "Receipt";
  s.show_scans = true;
  s.com_devices[3] = "/dev/ttyUSB1";
  s.sysstate = ssDisabled;  // saved on its own, not here

  const settings_saved saved = save_settings(loaded, s, paths_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.done, QStringList{"Settings saved to " + paths_.ini});
  EXPECT_EQ(saved.problems, QStringList());
  EXPECT_EQ(read(file),
            "; Terminal 7\r\n"
            "[Network]\r\n"
            "PosID=8\r\n"
            "Port = 54000 ; the link's port\r\n"
            "Extra=kept\r\n"
            "\r\n"
            "[printer]\r\n"
            "file=\"/tmp/new; copy\"\r\n"
            "Baud=99999999\r\n"
            "this line is broken\r\n"
            "InputDev=/dev/ttyS0\r\n"
            "Windows=Receipt\r\n"
            "[Devices]\r\n"
            "COM3=/dev/ttyUSB1\r\n"
            "[Network]\r\n"
            "Binding=10.0.0.2\r\n"
            "Netmask=255.255.255.0\r\n"
            "[Misc]\r\n"
            "ShowScans=1\r\n");
  EXPECT_FALSE(fs::exists(box_.registry())) << "the settings stay in the file they came from";

  problems.clear();
  const host_settings back = load_settings(paths_, &problems);
  s.sysstate = ssEnabled;
  EXPECT_EQ(back, s);
  // The value loading could not read is left for the technician, as written.
  EXPECT_EQ(problems, (QStringList{paths_.ini + " line 10 is not read: it is neither a section, a key with '=' nor a "
                                                "comment",
                                   "Setting [Printer] Baud in " + paths_.ini +
                                       " line 9 is \"99999999\", not a number from 50 to 4000000: 19200 is used"}));

  // Saved again unchanged, the file is left alone.
  const auto written = fs::last_write_time(file);
  const std::string text = read(file);
  EXPECT_EQ(save_settings(back, back, paths_).done,
            QStringList{"Settings saved to " + paths_.ini + ": no value in it changed"});
  EXPECT_EQ(read(file), text);
  EXPECT_EQ(fs::last_write_time(file), written);
}

// What the file cannot hold is named, one line each, and the rest is saved.
TEST_F(Settings, WhatTheFileCannotHoldIsNamed) {
  write(box_.ini_dir() / "TavolyNb.ini", "[Printer]\nFile=/tmp/old\n");
  const host_settings loaded = load_settings(paths_);
  host_settings s = loaded;
  s.FilePrn = "\"/tmp/a\";";
  s.InputDevice = "tty\nS0";
  s.WinPrn = "Receipt";
  s.suppress = true;
  s.scanframing = 3;
  s.postitle = "POS";
  s.extended_keys = true;
  const settings_saved saved = save_settings(loaded, s, paths_);
  EXPECT_TRUE(saved);
  EXPECT_EQ(saved.done, QStringList{"Settings saved to " + paths_.ini});
  const QString to = " is not saved to " + paths_.ini + ": ";
  EXPECT_EQ(saved.problems,
            (QStringList{"Setting [Printer] File" + to +
                             "its value cannot be written there, it needs quotes (for a ';', a quote first or spaces "
                             "at an end) and holds a double quote, which a quoted value cannot",
                         "Setting [Printer] InputDev" + to +
                             "its value cannot be written there, it holds a control character",
                         "Setting Suppress (1)" + to + "the file has no key for it, the next start takes 0",
                         "Setting ScanFraming (3)" + to + "the file has no key for it, the next start takes 1",
                         "Setting POSTitle (\"POS\")" + to + "the file has no key for it, the next start takes \"\"",
                         "Setting ExtendedKeys (1)" + to + "the file has no key for it, the next start takes 0"}));
  EXPECT_EQ(read(box_.ini_dir() / "TavolyNb.ini"), "[Printer]\nFile=/tmp/old\nWindows=Receipt\n");
}

// The commented sample, saved as it was read, stays byte for byte; an empty
// machine saved as it started is left without a file.
TEST_F(Settings, UnchangedSettingsLeaveTheFileAsItIs) {
  ASSERT_TRUE(save_settings(load_settings(paths_), load_settings(paths_), paths_));
  EXPECT_FALSE(fs::exists(box_.ini_dir() / "TavolyNb.ini"));
  EXPECT_FALSE(fs::exists(box_.registry()));
  fs::copy_file(SETTINGS_SAMPLE, box_.ini_dir() / "TavolyNb.ini");
  ASSERT_TRUE(save_settings(load_settings(paths_), load_settings(paths_), paths_));
  EXPECT_EQ(read(box_.ini_dir() / "TavolyNb.ini"), read(SETTINGS_SAMPLE));
}

// The state goes where the settings came from; the file's [Misc] Enabled
// cannot say standby.
TEST_F(Settings, TheStateGoesWhereTheSettingsCameFrom) {
  const fs::path file = box_.ini_dir() / "TavolyNb.ini";
  write(file, "[Misc]\nOutputPrn=LOG\n");
  host_settings s = load_settings(paths_);
  const auto saved_state = [&](quint8 state) {
    s.sysstate = state;
    const settings_saved saved = save_state(s, paths_);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(saved.done.isEmpty());
    return saved.problems;
  };
  EXPECT_EQ(saved_state(ssDisabled), QStringList());
  EXPECT_EQ(read(file), "[Misc]\nOutputPrn=LOG\nEnabled=0\n");
  EXPECT_EQ(load_settings(paths_).sysstate, ssDisabled);
  EXPECT_EQ(saved_state(ssStandby),
            QStringList{"System state Standby is not saved to " + paths_.ini +
                        ": its [Misc] Enabled holds only enabled (1) or disabled (0), the next start is disabled"});
  EXPECT_EQ(read(file), "[Misc]\nOutputPrn=LOG\nEnabled=0\n");
  EXPECT_EQ(saved_state(ssEnabled), QStringList());
  EXPECT_EQ(read(file), "[Misc]\nOutputPrn=LOG\nEnabled=1\n");
  EXPECT_FALSE(fs::exists(box_.registry()));

  write(box_.registry(), "\"PosID\"=\"3\"\n");
  s = load_settings(paths_);
  EXPECT_EQ(saved_state(ssStandby), QStringList());
  EXPECT_EQ(load_settings(paths_).sysstate, ssStandby);
  EXPECT_EQ(read(file), "[Misc]\nOutputPrn=LOG\nEnabled=1\n");
}

TEST_F(Settings, AFileThatCannotBeWrittenIsReported) {
  write(box_.root() / "plain-file", "x");
  paths_.ini = QString::fromStdString((box_.root() / "plain-file" / "TavolyNb.ini").string());
  const host_settings loaded = load_settings(paths_);
  host_settings s = loaded;
  s.POS_Id = "9";
  const QStringList failure{"Could not write the settings file " + paths_.ini + ": its folder cannot be made"};
  const settings_saved saved = save_settings(loaded, s, paths_);
  EXPECT_FALSE(saved);
  EXPECT_TRUE(saved.done.isEmpty());
  EXPECT_EQ(saved.problems, failure);
  s.sysstate = ssDisabled;
  EXPECT_EQ(save_state(s, paths_).problems, failure);
  EXPECT_FALSE(fs::exists(box_.registry()));
}

// Damaged files, saved with new values: every value reads back as saved
// (or is named as not saved), a value the file misread is mended when a
// new one is saved over it and else stays as written, and the lines that
// could not be read stay.
TEST_F(Settings, AnyFileTakesNewValuesAndKeepsTheRest) {
  std::mt19937 random(20250611);
  const QString alphabet = QString::fromUtf8("abc/0123456789 .;\"#=[]\t\xc3\xa9");
  const auto text = [&] {
    QString result;
    for (int i = static_cast<int>(random() % 12); i > 0; --i) {
      result += alphabet[static_cast<qsizetype>(random() % alphabet.size())];
    }
    return result;
  };
  const fs::path file = box_.ini_dir() / "TavolyNb.ini";
  int refused = 0;
  // Each save is written through to the disk: a few hundred rounds.
  for (int round = 0; round < 400; ++round) {
    const std::string original = damaged(kGoodIni, random);
    write(file, original);
    const std::size_t unread = platform::ini_file(paths_.ini).unreadable_lines().size();
    QStringList misread;
    const host_settings loaded = load_settings(paths_, &misread);
    host_settings s = loaded;
    s.POS_Id = QString::number(random() % 1000 + 1);
    s.binding = QString("10.%1.%2.%3").arg(random() % 256).arg(random() % 256).arg(random() % 256);
    s.FilePrn = text();
    s.WinPrn = text();
    s.POS_port = static_cast<qint32>(random() % 65535 + 1);
    s.PRNOutputBaud = static_cast<qint32>(random() % 100000 + 50);
    s.show_scans = random() % 2 == 0;
    s.outputuni = random() % 2 == 0;
    s.com_devices[static_cast<qint32>(random() % 4 + 1)] = "/dev/" + text() + "x";
    const settings_saved saved = save_settings(loaded, s, paths_);
    ASSERT_TRUE(saved) << read(file);
    QStringList problems;
    const host_settings back = load_settings(paths_, &problems);
    ASSERT_EQ(platform::ini_file(paths_.ini).unreadable_lines().size(), unread) << read(file);
    // Lines move when a key is added above them.
    const auto without_line = [](QString problem) { return problem.remove(QRegularExpression(" line [0-9]+ is ")); };
    QStringList misread_anywhere;
    for (const QString &problem : misread) misread_anywhere << without_line(problem);
    for (const QString &problem : problems) {
      // Lines not read stay (their numbers may move); values left alone,
      // and the state, which is saved on its own, read as before.
      ASSERT_TRUE(problem.contains(" is not read: ") || problem.endsWith(" more lines are not read") ||
                  misread_anywhere.contains(without_line(problem)))
          << problem.toStdString() << "\nfrom\n" << original << "\nto\n" << read(file);
    }
    if (!saved.problems.isEmpty()) {
      ++refused;
      continue;
    }
    ASSERT_EQ(back, s) << read(file);
  }
  EXPECT_LT(refused, 150);
}

}  // namespace
