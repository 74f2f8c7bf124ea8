// The host's settings: one key of typed values (the registry key), with the
// fallback file "TavolyNb.ini" when the key cannot be opened with full access
// or holds no "POSID", and the window positions in "TavolyForms.ini".
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <array>
#include <map>
#include <stdexcept>
#include <string>

// The ScanType of a scanner on its own serial port.
inline constexpr char kSerialScanner[] = "Serial";

// The printer output kinds, the values of "outputprn".
inline constexpr char kOutNil[] = "NIL";
inline constexpr char kOutWinPrn[] = "WINPRN";
inline constexpr char kOutFile[] = "FILE";
inline constexpr char kOutLpt[] = "LPT";
inline constexpr char kOutSerial[] = "SERIAL";
inline constexpr char kOutLog[] = "LOG";
inline constexpr std::array<const char *, 6> kOutputKinds{kOutFile, kOutLpt, kOutSerial, kOutWinPrn, kOutLog, kOutNil};

// A Binding: four decimal numbers from 0 to 255 joined by dots, none
// written with a leading zero.
bool is_ipv4_address(const QString &text);
// A Netmask: such an address whose bits are ones from the top, then zeros.
bool is_subnet_mask(const QString &text);

// The output kind that "name" names in any letter case; empty when it names none.
QString printer_output_kind(const QString &name);
// The kinds for a message: "FILE, LPT, ... or NIL".
QString printer_output_kinds_text();

// System states as stored in "State".
enum sysstates : quint8 { ssEnabled = 0, ssDisabled = 1, ssStandby = 2 };

// Where the settings were read from, and so where saving writes them.
enum class settings_source { key, ini };

struct host_settings {
  QString POS_Id;
  QString binding;
  QString netmask;
  QString outputprn;
  bool outputuni = false;
  bool show_activity = false;
  qint32 PRNOutputPort = 0;
  qint32 PRNOutputBaud = 0;
  qint32 PRNOutputStop = 0;
  qint32 PRNOutputParity = 0;
  qint32 PRNFlow = 0;
  QString WinPrn;
  QString PromoPrn;
  bool promo_enabled = false;
  QString FilePrn;
  qint32 Lptnum = 0;
  QString FilterPrn;
  QString AuxInputDevice;
  bool AuxInputEnabled = false;
  QString InputDevice;
  bool InputEnabled = false;
  // The POS port's own line (a real serial port; a pty ignores it).
  qint32 InputBaud = 0;
  qint32 InputDataBits = 0;
  qint32 InputParity = 0;
  qint32 InputStop = 0;
  quint8 upgradepolicy = 0;
  bool slave_local = false;
  qint32 POS_port = 0;
  qint32 kbd_min_len = 0;
  qint32 capture_time = 0;
  bool hot_key = false;
  bool slow_keys = false;
  quint8 sysstate = ssEnabled;
  bool show_numericpad = false;
  bool show_scans = false;
  bool suppress = false;
  bool LogInput = false;
  qint32 secondary = 0;  // 0 or 1
  qint32 scanframing = 0;
  QString scantype;
  qint32 scanbaud = 0;
  qint32 scanport = 0;
  qint32 scanIntPort = 0;
  qint32 scanWord = 0;
  qint32 scanStop = 0;
  qint32 ScanParity = 0;
  qint32 kbdformdelay = 0;
  qint32 scweb_port = 0;
  bool track_focus = false;
  QString postitle;
  qint32 postitletrack = 0;
  bool extended_keys = false;
  // Device paths of COM and LPT port numbers that differ from the default
  // (a USB serial adapter, a USB printer): "COM<n>" and "LPT<n>".
  std::map<qint32, QString> com_devices;
  std::map<qint32, QString> lpt_devices;
  // Where loading found them; other records count as the file's.
  settings_source source = settings_source::ini;

  bool operator==(const host_settings &) const = default;
};

// The highest COM or LPT number the device map holds.
inline constexpr qint32 kMaxPortNumber = 256;

// The device of COM or LPT port "number": the one the settings name, else
// the platform's default for the number.
std::string com_device(const host_settings &settings, qint32 number);
std::string lpt_device(const host_settings &settings, qint32 number);

// Where the three files are; by default where the platform layer puts them.
struct settings_paths {
  QString registry;
  QString ini;
  QString forms;
  static settings_paths defaults();
};

// A stored value of the wrong type: loading cannot go on.
class settings_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads every setting from the key, or from the fallback file. A number out
// of its setting's range or not a number takes the setting's default; the
// output kind is taken in any letter case. Each such value, and each line
// of the key or the file that could not be read, is added to "problems" as
// a line for the log; "notes" gets which file the settings were read from,
// or the files looked for when neither holds settings and the defaults
// hold. Throws settings_error when a value in the key has another type than
// its own.
host_settings load_settings(const settings_paths &paths, QStringList *problems = nullptr,
                            QStringList *notes = nullptr);

// The settings as a start reads them, one "Name=value" line each in the
// key's names and order (numbers in decimal, Booleans 0 or 1), then the
// devices the map names ("COM3=/dev/ttyUSB1"); a value's control
// characters are shown escaped, so that each stays on its line.
QStringList settings_lines(const host_settings &settings);
// The file the settings were read from (the key's path with " (the
// settings key)" after it); empty when neither held any.
QString settings_origin(const host_settings &settings, const settings_paths &paths);

// Puts every number that its setting cannot mean, and a POS number that is
// not one, back to the setting's default in the key; a line for each.
QStringList keep_in_range(host_settings &settings);

// What saving did, as lines for the log.
struct settings_saved {
  bool written = false;  // no write failed (or none was needed)
  QStringList done;      // which file was written
  QStringList problems;  // what could not be written, and why
  explicit operator bool() const { return written; }
};

// Writes the settings (all but the state) whose value in "after" differs
// from "before" back where the settings were read from, and nothing else:
// every other value, line and comment of the key or the file stays as it
// was written, values that loading could not read included. In the file,
// each key in its own line; a setting the file has no key for, or a value
// it cannot hold, is not written and is named among the problems. A store
// that no change reaches is left untouched.
settings_saved save_settings(const host_settings &before, const host_settings &after, const settings_paths &paths);
// Writes the state alone.
settings_saved save_state(const host_settings &settings, const settings_paths &paths);

// Gives "settings" each setting, the state too, whose value in "to"
// differs from "from"; the others keep their values.
void apply_changes(host_settings &settings, const host_settings &from, const host_settings &to);

// A window position in the positions file, under the window's token; a
// position never saved reads as -1, -1.
void Saveformposition(qint32 top, qint32 left, const QString &token, const settings_paths &paths);
void Getformposition(qint32 &top, qint32 &left, const QString &token, const settings_paths &paths);
