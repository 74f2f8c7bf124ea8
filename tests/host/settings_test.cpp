// The host's settings: the typed key, the fallback INI file and the window
// positions, read and written through real files.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "host/platform/registry_key.h"
#include "host/settings.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::sandbox;
using platform::registry_key;
using platform::value_type;

class Settings : public ::testing::Test {
 protected:
  void write(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }
  std::string read(const fs::path &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

TEST_F(Settings, KeyOpensOnlyWithFullAccess) {
  EXPECT_FALSE(registry_key::open(paths_.registry, false));  // missing and not created
  write(box_.registry(), "\"PosID\"=\"4\"\n");
  chmod(box_.registry().c_str(), 0444);
  if (geteuid() != 0) {  // the superuser may write anything
    EXPECT_FALSE(registry_key::open(paths_.registry, false));
    EXPECT_EQ(load_settings(paths_).POS_Id, "1");  // the INI branch
    EXPECT_FALSE(save_state(ssDisabled, paths_));
  }
  chmod(box_.registry().c_str(), 0644);
  EXPECT_EQ(load_settings(paths_).POS_Id, "4");
  // A damaged key is not opened and so never written over.
  write(box_.registry(), "\"PosID\"=\"4\"\ngarbage\n");
  EXPECT_FALSE(registry_key::open(paths_.registry, true));
  EXPECT_FALSE(save_state(ssDisabled, paths_));
  EXPECT_EQ(read(box_.registry()), "\"PosID\"=\"4\"\ngarbage\n");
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
  host_settings s = load_settings(paths_);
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
  ASSERT_TRUE(save_settings(s, paths_));
  EXPECT_FALSE(open_key().value("State"));  // the state is not among the settings saved

  ASSERT_TRUE(save_state(ssStandby, paths_));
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

  // Every setting is written, each with its own type, "PosID" in that spelling.
  const std::string text = read(box_.registry());
  EXPECT_NE(text.find("\"PosID\"=\"42\""), std::string::npos);
  EXPECT_NE(text.find("\"Secondary\"=dword:00000001"), std::string::npos);
  EXPECT_NE(text.find("\"ScanType\"=\"Serial\""), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 52);  // every setting saved and the state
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

  s.POS_Id = "5";
  ASSERT_TRUE(save_settings(s, paths_));
  const host_settings from_key = load_settings(paths_);
  EXPECT_EQ(from_key.com_devices, s.com_devices);
  EXPECT_EQ(from_key.lpt_devices, s.lpt_devices);
  EXPECT_EQ(from_key.InputDataBits, 7);
  unsetenv("TAVOLY_COM_DIR");
  unsetenv("TAVOLY_LPT_DIR");
}

}  // namespace
