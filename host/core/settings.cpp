#include "host/core/settings.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSettings>
#include <array>
#include <limits>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include "host/core/log_text.h"
#include "host/platform/ini_file.h"
#include "host/platform/paths.h"
#include "host/platform/registry_key.h"

namespace {

constexpr char kIniFileName[] = "TavolyNb.ini";
constexpr char kFormsFileName[] = "TavolyForms.ini";
constexpr char kPosIdValue[] = "POSID";
constexpr char kStateValue[] = "State";
constexpr char kPositionX[] = "x";
constexpr char kPositionY[] = "y";
constexpr qint32 kNoPosition = -1;

// Numbers are text in the file, "numeric" texts too (the POS number).
enum class kind { text, numeric, integer, boolean };

// Where a setting comes from when the fallback file is used instead of the key.
enum class ini_source { key, fixed };

// The numbers a setting can mean; none for texts and Booleans.
struct range {
  qint64 low = 1;
  qint64 high = 0;
  bool checked() const { return low <= high; }
  bool holds(qint64 n) const { return !checked() || (n >= low && n <= high); }
};

constexpr range kIpPorts{1, 65535};
constexpr range kIpPortsOrOff{0, 65535};
constexpr range kBaudRates{50, 4000000};
constexpr range kDataBits{5, 8};
constexpr range kStopBits{1, 2};
constexpr range kParities{0, 2};       // none, odd, even
constexpr range kFlowControls{0, 2};   // CTS, XON/XOFF, DSR
constexpr range kPortNumbers{1, kMaxPortNumber};
constexpr range kPortNumbersOrNone{0, kMaxPortNumber};
constexpr range kUpgradePolicies{0, 2};
constexpr range kStates{ssEnabled, ssStandby};
constexpr range kScanMinLens{4, 20};
constexpr range kCaptureTimes{10, 200};
constexpr range kScanFramings{0, 18};  // None, CR, LF, CR LF, Space, Tab, STX/ETX, F1 to F12
constexpr range kFormDelays{0, 500};
constexpr range kTrackingModes{0, 2};  // off, automatic, manual
// The engine keeps its POS number as a signed 32-bit id.
constexpr range kPosNumbers{1, 2147483647};

using field = std::variant<QString host_settings::*, qint32 host_settings::*,
                           bool host_settings::*, quint8 host_settings::*>;

// What a text setting must hold, and how the log says so.
struct text_form {
  bool (*holds)(const QString &text);
  const char *expected;
};
constexpr text_form kIpv4Address{is_ipv4_address, "an IPv4 address"};
constexpr text_form kSubnetMask{is_subnet_mask, "a subnet mask"};

struct setting {
  const char *name;
  kind type;
  field member;
  const char *text_default;  // text settings
  qint32 number_default;     // integer and Boolean settings
  ini_source source;
  const char *section;
  const char *key;
  const char *ini_text;  // default in the file, or the fixed value
  qint32 ini_number;
  range valid;  // integers and numeric texts
  const text_form *form = nullptr;  // texts that must hold an address
};

constexpr ini_source KEY = ini_source::key;
constexpr ini_source FIXED = ini_source::fixed;
constexpr kind TEXT = kind::text;
constexpr kind NUMERIC = kind::numeric;
constexpr kind INT = kind::integer;
constexpr kind BOOL = kind::boolean;

using S = host_settings;

// Every setting, in the order the key is read.
const std::array<setting, 52> kSettings{{
    {"POSID", NUMERIC, &S::POS_Id, "1", 0, KEY, "Network", "PosID", "1", 0, kPosNumbers},
    {"Binding", TEXT, &S::binding, "0.0.0.0", 0, KEY, "Network", "Binding", "0.0.0.0", 0, {}, &kIpv4Address},
    {"Netmask", TEXT, &S::netmask, "255.255.255.255", 0, KEY, "Network", "Netmask", "255.255.255.255", 0, {},
     &kSubnetMask},
    {"OutputPrn", TEXT, &S::outputprn, "LPT", 0, KEY, "Misc", "OutputPrn", "LPT", 0},
    {"OutputUnidirectional", BOOL, &S::outputuni, "", 1, KEY, "Misc", "OutputUnidirectional", "", 1},
    {"ShowActivity", BOOL, &S::show_activity, "", 0, KEY, "Misc", "ShowActivity", "", 0},
    {"Prn_Port", INT, &S::PRNOutputPort, "", 1, KEY, "Printer", "Port", "", 1, kPortNumbersOrNone},
    {"Prn_Baud", INT, &S::PRNOutputBaud, "", 19200, KEY, "Printer", "Baud", "", 19200, kBaudRates},
    {"Prn_StopBits", INT, &S::PRNOutputStop, "", 1, KEY, "Printer", "StopBits", "", 1, kStopBits},
    {"Prn_Parity", INT, &S::PRNOutputParity, "", 0, KEY, "Printer", "Parity", "", 0, kParities},
    {"Prn_Flow", INT, &S::PRNFlow, "", 0, KEY, "Printer", "Flow", "", 0, kFlowControls},
    {"Prn_Windows", TEXT, &S::WinPrn, "", 0, KEY, "Printer", "Windows", "", 0},
    {"Promo_Windows", TEXT, &S::PromoPrn, "", 0, FIXED, "", "", "", 0},
    {"Promo_Windows_Enable", BOOL, &S::promo_enabled, "", 0, FIXED, "", "", "", 0},
    {"Prn_File", TEXT, &S::FilePrn, "", 0, KEY, "Printer", "File", "", 0},
    {"Prn_Lpt", INT, &S::Lptnum, "", 1, KEY, "Printer", "Lpt", "", 1, kPortNumbers},
    {"Prn_Filter", TEXT, &S::FilterPrn, "", 0, KEY, "Printer", "Filter", "", 0},
    {"AuxPrn_InputDev", TEXT, &S::AuxInputDevice, "", 0, FIXED, "", "", "", 0},
    {"AuxPrn_InputEnabled", BOOL, &S::AuxInputEnabled, "", 0, FIXED, "", "", "", 0},
    {"Prn_InputDev", TEXT, &S::InputDevice, "Com54", 0, KEY, "Printer", "InputDev", "Com54", 0},
    {"Prn_InputEnabled", BOOL, &S::InputEnabled, "", 0, KEY, "Printer", "InputEnabled", "", 1},
    {"Prn_InputBaud", INT, &S::InputBaud, "", 19200, KEY, "Printer", "InputBaud", "", 19200, kBaudRates},
    {"Prn_InputDataBits", INT, &S::InputDataBits, "", 8, KEY, "Printer", "InputDataBits", "", 8, kDataBits},
    {"Prn_InputParity", INT, &S::InputParity, "", 0, KEY, "Printer", "InputParity", "", 0, kParities},
    {"Prn_InputStopBits", INT, &S::InputStop, "", 1, KEY, "Printer", "InputStopBits", "", 1, kStopBits},
    {"Upgrades", INT, &S::upgradepolicy, "", 0, KEY, "Misc", "Upgrades", "", 0, kUpgradePolicies},
    {"SlaveLocal", BOOL, &S::slave_local, "", 1, KEY, "Misc", "SlaveLocal", "", 1},
    {"McastPort", INT, &S::POS_port, "", 12345, KEY, "Network", "Port", "", 12345, kIpPorts},
    {"Scan_MinLen", INT, &S::kbd_min_len, "", 5, KEY, "Misc", "MinLen", "", 5, kScanMinLens},
    {"CaptureTime", INT, &S::capture_time, "", 30, KEY, "Misc", "CaptureTime", "", 30, kCaptureTimes},
    {"HotKey", BOOL, &S::hot_key, "", 0, KEY, "Misc", "HotKey", "", 0},
    {"SlowKeys", BOOL, &S::slow_keys, "", 0, KEY, "Misc", "SlowKeys", "", 0},
    // In the file the state is [Misc] Enabled, read apart below.
    {kStateValue, INT, &S::sysstate, "", ssEnabled, FIXED, "", "", "", ssEnabled, kStates},
    {"NumericPad", BOOL, &S::show_numericpad, "", 0, KEY, "Misc", "NumericPad", "", 0},
    {"ShowScans", BOOL, &S::show_scans, "", 0, KEY, "Misc", "ShowScans", "", 0},
    {"Suppress", BOOL, &S::suppress, "", 0, FIXED, "", "", "", 0},
    {"LogInput", BOOL, &S::LogInput, "", 0, FIXED, "", "", "", 0},
    {"Secondary", BOOL, &S::secondary, "", 0, FIXED, "", "", "", 0},
    {"ScanFraming", INT, &S::scanframing, "", 1, FIXED, "", "", "", 1, kScanFramings},
    {"ScanType", TEXT, &S::scantype, "Keyboard", 0, FIXED, "", "", "Keyboard", 0},
    {"ScanBaud", INT, &S::scanbaud, "", 9600, FIXED, "", "", "", 9600, kBaudRates},
    {"ScanPort", INT, &S::scanport, "", 2, FIXED, "", "", "", 2, kPortNumbersOrNone},
    {"ScanIntPort", INT, &S::scanIntPort, "", 57, FIXED, "", "", "", 57, kPortNumbers},
    {"ScanWord", INT, &S::scanWord, "", 8, FIXED, "", "", "", 8, kDataBits},
    {"ScanStop", INT, &S::scanStop, "", 1, FIXED, "", "", "", 1, kStopBits},
    {"ScanParity", INT, &S::ScanParity, "", 0, FIXED, "", "", "", 0, kParities},
    {"KbdFormDelay", INT, &S::kbdformdelay, "", 50, FIXED, "", "", "", 50, kFormDelays},
    {"WebPort", INT, &S::scweb_port, "", 0, FIXED, "", "", "", 0, kIpPortsOrOff},
    {"TrackFocus", BOOL, &S::track_focus, "", 1, FIXED, "", "", "", 1},
    {"POSTitle", TEXT, &S::postitle, "", 0, FIXED, "", "", "", 0},
    {"TrackPOSTitle", INT, &S::postitletrack, "", 1, FIXED, "", "", "", 1, kTrackingModes},
    // Not in the file: keeps the False it starts with.
    {"ExtendedKeys", BOOL, &S::extended_keys, "", 1, FIXED, "", "", "", 0},
}};

// The order in which saving writes the key; "PosID" is the spelling written.
constexpr std::array<const char *, 51> kSaveOrder{
    "PosID", "Binding", "Netmask", "McastPort", "Prn_Port", "Prn_Baud", "Prn_StopBits",
    "Prn_Parity", "Prn_Flow", "Scan_MinLen", "CaptureTime", "ShowActivity",
    "OutputUnidirectional", "SlaveLocal", "OutputPrn", "Promo_Windows", "Promo_Windows_Enable",
    "Prn_Windows", "Prn_File", "Prn_Lpt", "Prn_Filter", "Prn_InputDev", "HotKey",
    "Prn_InputEnabled", "AuxPrn_InputDev", "AuxPrn_InputEnabled", "SlowKeys", "NumericPad",
    "ShowScans", "Suppress", "LogInput", "Secondary", "Upgrades", "ScanFraming", "ScanType",
    "ScanBaud", "ScanPort", "ScanIntPort", "ScanWord", "ScanStop", "ScanParity", "KbdFormDelay",
    "WebPort", "TrackFocus", "POSTitle", "TrackPOSTitle", "ExtendedKeys", "Prn_InputBaud", "Prn_InputDataBits",
    "Prn_InputParity", "Prn_InputStopBits"};

// The device map: values "COM<n>" and "LPT<n>" in the key, the same keys in
// the file's [Devices] section.
constexpr char kDevicesSection[] = "Devices";
struct device_kind {
  const char *prefix;
  std::map<qint32, QString> host_settings::*map;
};
constexpr device_kind kDeviceKinds[] = {{"COM", &S::com_devices}, {"LPT", &S::lpt_devices}};

// Calls "visit" with each port number's name, "COM1" to "LPT256".
template <typename Visit>
void for_each_port_name(Visit visit) {
  for (const device_kind &kind : kDeviceKinds) {
    for (qint32 n = 1; n <= kMaxPortNumber; ++n) visit(kind, n, QLatin1String(kind.prefix) + QString::number(n));
  }
}

const setting &setting_named(const char *name) {
  for (const setting &s : kSettings) {
    if (qstricmp(s.name, name) == 0) {
      return s;
    }
  }
  throw std::logic_error(name);  // the two tables above disagree
}

void store_text(host_settings &settings, const setting &s, const QString &text) {
  settings.*std::get<QString host_settings::*>(s.member) = text;
}

// Stores a number in the setting's field, whatever the field's width.
void store_number(host_settings &settings, const setting &s, qint32 number) {
  const bool truth = number != 0;
  std::visit(
      [&](auto member) {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          settings.*member = truth;
        } else if constexpr (std::is_same_v<T, quint8>) {
          settings.*member = static_cast<quint8>(number);
        } else if constexpr (std::is_same_v<T, qint32>) {
          settings.*member = s.type == kind::boolean ? (truth ? 1 : 0) : number;
        }
      },
      s.member);
}

qint32 number_of(const host_settings &settings, const setting &s) {
  return std::visit(
      [&](auto member) -> qint32 {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<T, QString>) {
          return 0;
        } else if constexpr (std::is_same_v<T, qint32>) {
          // A Boolean held as a number is True only as 1.
          return s.type == kind::boolean ? (settings.*member == 1 ? 1 : 0) : settings.*member;
        } else {
          return static_cast<qint32>(settings.*member);
        }
      },
      s.member);
}

// What loading found wrong, as lines for the log.
class problem_list {
 public:
  explicit problem_list(QStringList *lines) : lines_(lines) {}

  // A value that is not what its setting can hold; "used" is taken instead.
  // "setting" names it, and where it was read from.
  void bad_value(const QString &setting, const QString &value, const QString &expected, const QString &used) {
    if (lines_ == nullptr) return;
    *lines_ << QString("Setting %1 is %2, not %3: %4 is used").arg(setting, shown(value), expected, used);
  }
  void bad_value(const QString &setting, const QString &value, const range &valid, const QString &used) {
    bad_value(setting, value,
              valid.checked() ? QString("a number from %1 to %2").arg(valid.low).arg(valid.high) : QString("a number"),
              used);
  }

  // Lines of a file that were not read; past a few, only how many more.
  template <typename Lines, typename Reason>
  void unreadable(const QString &path, const Lines &lines, Reason reason) {
    if (lines_ == nullptr) return;
    qsizetype listed = 0;
    for (const auto &line : lines) {
      if (listed++ == kMostLinesListed) break;
      const auto &[number, why] = reason(line);
      *lines_ << QString("%1 line %2 is not read: %3").arg(logged_text(path)).arg(number).arg(QLatin1String(why));
    }
    const qsizetype more = qsizetype(std::size(lines)) - kMostLinesListed;
    if (more > 0) *lines_ << QString("%1: %2 more lines are not read").arg(logged_text(path)).arg(more);
  }

 private:
  static constexpr qsizetype kMostLinesListed = 20;

  static QString shown(const QString &value) { return '"' + logged_text(value) + '"'; }

  QStringList *lines_;
};

// A setting's name for the log with the file and the line it was read
// from; the name alone for a value that came from no file.
QString located(const QString &name, const QString &path, std::optional<int> line) {
  if (path.isEmpty()) return name;
  return name + " in " + logged_text(path) + (line ? " line " + QString::number(*line) : QString());
}

// A whole decimal number; nothing for any other text.
std::optional<qint64> whole_number(const QString &text) {
  bool ok = false;
  const qint64 number = text.toLongLong(&ok, 10);
  return ok ? std::optional(number) : std::nullopt;
}

// The name as the key is written with ("PosID" for "POSID").
QString written_name(const setting &s) {
  for (const char *name : kSaveOrder) {
    if (qstricmp(name, s.name) == 0) return QLatin1String(name);
  }
  return QLatin1String(s.name);
}

// A value of the other type ends the start: the message says where it is
// and gives the line that holds it as expected, with the value written in
// the right form where it can be, else the setting's default.
QString type_error(const setting &s, const platform::registry_value &stored, const QString &path,
                   std::optional<int> line) {
  const bool found_text = stored.type == platform::value_type::text;
  platform::registry_value wanted{platform::value_type::text, QLatin1String(s.text_default), 0};
  if (found_text) {
    const std::optional<qint64> number = whole_number(stored.text.trimmed());
    const bool fits = number && *number >= 0 && *number <= std::numeric_limits<quint32>::max();
    wanted = {platform::value_type::dword, {}, fits ? static_cast<quint32>(*number) : static_cast<quint32>(s.number_default)};
  } else if (s.type == kind::numeric) {
    wanted.text = QString::number(stored.number);
  }
  return QString("Registry value %1 holds %2 where %3 is expected: write the line as %4 (%5)")
      .arg(located('"' + QLatin1String(s.name) + '"', path, line), found_text ? "text" : "a number",
           found_text ? "a number" : "text",
           QString::fromUtf8(platform::registry_key::line_of(written_name(s), wanted)),
           found_text ? "a number: dword: and eight hexadecimal digits" : "text in double quotes");
}

// A POS number is written in decimal digits alone: it also names the host
// and its engine on the link.
bool is_pos_number(const QString &text, const range &valid) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    if (c < '0' || c > '9') return false;
  }
  const std::optional<qint64> number = whole_number(text);
  return number && valid.holds(*number);
}

// A text setting as stored, or its default when a numeric one holds no
// number in range or an address setting no address; an empty address is
// missing.
void take_text(host_settings &settings, const setting &s, const QString &text, const QString &fallback,
               const QString &where, problem_list &problems) {
  if (s.type == kind::numeric && !is_pos_number(text, s.valid)) {
    problems.bad_value(where, text, s.valid, fallback);
    store_text(settings, s, fallback);
    return;
  }
  if (s.form != nullptr && !s.form->holds(text)) {
    if (!text.isEmpty()) problems.bad_value(where, text, QLatin1String(s.form->expected), fallback);
    store_text(settings, s, fallback);
    return;
  }
  store_text(settings, s, text);
}

void read_from_key(host_settings &settings, const platform::registry_key &key, const QString &path,
                   problem_list &problems) {
  for (const setting &s : kSettings) {
    const std::optional<platform::registry_value> stored = key.value(QLatin1String(s.name));
    const QString where = located(QLatin1String(s.name), path, key.line_number(QLatin1String(s.name)));
    if (s.type == kind::text || s.type == kind::numeric) {
      if (stored && stored->type != platform::value_type::text) {
        throw settings_error(type_error(s, *stored, path, key.line_number(QLatin1String(s.name))).toStdString());
      }
      take_text(settings, s, stored ? stored->text : QLatin1String(s.text_default), QLatin1String(s.text_default),
                where, problems);
      continue;
    }
    if (stored && stored->type != platform::value_type::dword) {
      throw settings_error(type_error(s, *stored, path, key.line_number(QLatin1String(s.name))).toStdString());
    }
    if (!stored) {
      store_number(settings, s, s.number_default);
    } else if (s.type == kind::boolean) {
      store_number(settings, s, stored->number != 0 ? 1 : 0);
    } else if (s.valid.holds(stored->number)) {
      store_number(settings, s, static_cast<qint32>(stored->number));
    } else {
      problems.bad_value(where, QString::number(stored->number), s.valid, QString::number(s.number_default));
      store_number(settings, s, s.number_default);
    }
  }
  for_each_port_name([&](const device_kind &kind, qint32 n, const QString &name) {
    const std::optional<platform::registry_value> stored = key.value(name);
    if (stored && stored->type == platform::value_type::text && !stored->text.isEmpty()) {
      (settings.*kind.map)[n] = stored->text;
    }
  });
}

// [section] key of the file at "path", for the log.
QString ini_key_located(const platform::ini_file &ini, const char *section, const char *key, const QString &path) {
  return located(QString("[%1] %2").arg(section, key), path, ini.line_number(section, key));
}

// A number of the file: missing or empty gives the default, and so does,
// reported, one that is not a number in range. Booleans take any number.
qint32 ini_number(const platform::ini_file &ini, const char *section, const char *key, qint32 fallback,
                  const range &valid, const QString &path, problem_list &problems) {
  const std::optional<QString> text = ini.text(section, key);
  if (!text || text->isEmpty()) return fallback;
  const std::optional<qint64> number = whole_number(*text);
  if (number && valid.holds(*number)) {
    return valid.checked() ? static_cast<qint32>(*number) : (*number != 0 ? 1 : 0);
  }
  problems.bad_value(ini_key_located(ini, section, key, path), *text, valid, QString::number(fallback));
  return fallback;
}

// The value of one setting with a key in the file at "path".
void read_ini_key(host_settings &settings, const setting &s, const platform::ini_file &ini, const QString &path,
                  problem_list &problems) {
  if (s.type == kind::text || s.type == kind::numeric) {
    const QString fallback = QLatin1String(s.ini_text);
    take_text(settings, s, ini.text(s.section, s.key).value_or(fallback), fallback,
              ini_key_located(ini, s.section, s.key, path), problems);
  } else {
    store_number(settings, s, ini_number(ini, s.section, s.key, s.ini_number, s.valid, path, problems));
  }
}

// The value of a setting the file has no key for.
void store_fixed(host_settings &settings, const setting &s) {
  if (s.type == kind::text) {
    store_text(settings, s, QLatin1String(s.ini_text));
  } else {
    store_number(settings, s, s.ini_number);
  }
}

bool is_state(const setting &s) { return s.member == field(&S::sysstate); }

// [Misc] Enabled: the file knows only enabled and disabled.
constexpr char kStateSection[] = "Misc";
constexpr char kStateKey[] = "Enabled";

quint8 ini_state(const platform::ini_file &ini, const QString &path, problem_list &problems) {
  return ini_number(ini, kStateSection, kStateKey, 1, range{}, path, problems) != 0 ? ssEnabled : ssDisabled;
}

void read_from_ini(host_settings &settings, const platform::ini_file &ini, const QString &path,
                   problem_list &problems) {
  for (const setting &s : kSettings) {
    if (s.source == ini_source::key) read_ini_key(settings, s, ini, path, problems);
  }
  settings.sysstate = ini_state(ini, path, problems);
  for_each_port_name([&](const device_kind &kind, qint32 n, const QString &name) {
    const std::optional<QString> device = ini.text(kDevicesSection, name);
    if (device && !device->isEmpty()) (settings.*kind.map)[n] = *device;
  });
  for (const setting &s : kSettings) {
    if (s.source == ini_source::fixed && !is_state(s)) store_fixed(settings, s);
  }
}

// The output kind in its own spelling, whatever the case it was stored in.
void normalise(host_settings &settings) {
  // The port set tells about an output that names none.
  const QString output = printer_output_kind(settings.outputprn);
  if (!output.isEmpty()) settings.outputprn = output;
}

void write_setting(platform::registry_key &key, const host_settings &settings, const char *name) {
  const setting &s = setting_named(name);
  if (s.type == kind::text || s.type == kind::numeric) {
    key.set_text(name, settings.*std::get<QString host_settings::*>(s.member));
  } else {
    key.set_dword(name, static_cast<quint32>(number_of(settings, s)));
  }
}

constexpr char kRegistryFailure[] = "Could not open the registry";

QString text_of(const host_settings &settings, const setting &s) {
  if (s.type == kind::text || s.type == kind::numeric) return settings.*std::get<QString host_settings::*>(s.member);
  return QString::number(number_of(settings, s));
}

// A value for the log: texts in quotes (cut as text from outside), numbers as they are.
QString shown_value(const setting &s, const QString &text) {
  return s.type == kind::text || s.type == kind::numeric ? '"' + logged_text(text) + '"' : text;
}

bool same_value(const host_settings &a, const host_settings &b, const setting &s) {
  return text_of(a, s) == text_of(b, s);
}

// The file's key of "s" reads, without a problem, as the value held.
bool ini_keeps(const platform::ini_file &ini, const setting &s, const host_settings &settings) {
  QStringList lines;
  problem_list problems(&lines);
  host_settings read;
  read_ini_key(read, s, ini, {}, problems);
  normalise(read);
  return lines.isEmpty() && same_value(read, settings, s);
}

// [section] key in the file becomes "text", unless the file cannot hold it.
void set_ini_text(platform::ini_file &ini, const QString &path, const QString &section, const QString &key,
                  const QString &text, QStringList &problems) {
  if (const char *why = platform::ini_file::unwritable(text)) {
    problems << QString("Setting [%1] %2 is not saved to %3: its value cannot be written there, %4")
                    .arg(section, key, logged_text(path), QLatin1String(why));
    return;
  }
  ini.set_text(section, key, text);
}

// Changes the fallback file through "edit" and writes it when anything
// changed; whether it did.
template <typename Edit>
bool edit_ini(const QString &path, settings_saved &saved, Edit edit) {
  QString error;
  std::optional<platform::ini_file> ini = platform::ini_file::open(path, error);
  if (ini) {
    const QByteArray before = ini->bytes();
    edit(*ini);
    const bool changed = ini->bytes() != before;
    if (!changed || ini->save(path, error)) {
      saved.written = true;
      return changed;
    }
  }
  saved.problems << QString("Could not write the settings file %1: %2").arg(logged_text(path), error);
  return false;
}

template <typename Fill>
settings_saved write_key(const QString &path, Fill fill) {
  settings_saved saved;
  std::optional<platform::registry_key> key = platform::registry_key::open(path, true);
  if (key) {
    fill(*key);
    saved.written = key->save();
  }
  if (!saved.written) saved.problems << QString("%1 (%2)").arg(kRegistryFailure, logged_text(path));
  return saved;
}

// Calls "visit" with each device map entry that "after" has with another
// path than "before": its kind, number, name ("COM1") and path.
template <typename Visit>
void for_each_changed_device(const host_settings &before, const host_settings &after, Visit visit) {
  for (const device_kind &kind : kDeviceKinds) {
    const std::map<qint32, QString> &old_map = before.*kind.map;
    for (const auto &[n, device] : after.*kind.map) {
      const auto old = old_map.find(n);
      if (old == old_map.end() || old->second != device) {
        visit(kind, n, QLatin1String(kind.prefix) + QString::number(n), device);
      }
    }
  }
}

settings_saved save_to_ini(const host_settings &before, const host_settings &after, const QString &path) {
  settings_saved saved;
  QStringList &problems = saved.problems;
  const bool changed = edit_ini(path, saved, [&](platform::ini_file &ini) {
    for (const setting &s : kSettings) {
      // The state is saved on its own; what the operator left alone stays as
      // the file has it, even a value loading could not read.
      if (is_state(s) || same_value(before, after, s)) continue;
      if (s.source == ini_source::key) {
        if (!ini_keeps(ini, s, after)) set_ini_text(ini, path, s.section, s.key, text_of(after, s), problems);
        continue;
      }
      // The next start from the file takes the fixed value.
      host_settings fixed;
      store_fixed(fixed, s);
      if (!same_value(fixed, after, s)) {
        problems << QString("Setting %1 (%2) is not saved to %3: the file has no key for it, the next start takes %4")
                        .arg(QLatin1String(s.name), shown_value(s, text_of(after, s)), logged_text(path),
                             shown_value(s, text_of(fixed, s)));
      }
    }
    for_each_changed_device(before, after, [&](const device_kind &, qint32, const QString &name, const QString &device) {
      if (ini.text(kDevicesSection, name) != device) set_ini_text(ini, path, kDevicesSection, name, device, problems);
    });
  });
  if (saved) saved.done << "Settings saved to " + logged_text(path) + (changed ? "" : ": no value in it changed");
  return saved;
}

settings_saved save_to_key(const host_settings &before, const host_settings &after, const QString &path) {
  std::vector<const char *> names;
  for (const char *name : kSaveOrder) {
    if (!same_value(before, after, setting_named(name))) names.push_back(name);
  }
  std::vector<std::pair<QString, QString>> devices;
  for_each_changed_device(before, after, [&](const device_kind &, qint32, const QString &name, const QString &device) {
    devices.emplace_back(name, device);
  });
  if (names.empty() && devices.empty()) {
    settings_saved saved;
    saved.written = true;
    saved.done << "Settings saved to " + logged_text(path) + ": no value in it changed";
    return saved;
  }
  settings_saved saved = write_key(path, [&](platform::registry_key &key) {
    for (const char *name : names) write_setting(key, after, name);
    for (const auto &[name, device] : devices) key.set_text(name, device);
  });
  if (saved) saved.done << "Settings saved to " + logged_text(path);
  return saved;
}

// Where loading found no settings: what each file lacks.
QString key_unused_reason(const QString &path, bool opened) {
  const QString shown = "the settings key " + logged_text(path);
  if (!QFileInfo::exists(path)) return shown + " is missing";
  if (!opened) return shown + " cannot be read and written by this account";
  return shown + " holds no " + kPosIdValue;
}

}  // namespace

bool is_ipv4_address(const QString &text) {
  const QStringList parts = text.split('.');
  if (parts.size() != 4) return false;
  for (const QString &part : parts) {
    // No leading zero: some readers take such a part as octal.
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith('0'))) return false;
    for (const QChar c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (part.toInt() > 255) return false;
  }
  return true;
}

bool is_subnet_mask(const QString &text) {
  if (!is_ipv4_address(text)) return false;
  quint32 mask = 0;
  for (const QString &part : text.split('.')) mask = (mask << 8) | part.toUInt();
  // Ones from the top, then zeros: its complement is one less than a power of two.
  const quint32 host_bits = ~mask;
  return (host_bits & (host_bits + 1)) == 0;
}

QString printer_output_kind(const QString &name) {
  for (const char *kind : kOutputKinds) {
    if (name.compare(QLatin1String(kind), Qt::CaseInsensitive) == 0) return QLatin1String(kind);
  }
  return {};
}

QString printer_output_kinds_text() {
  QStringList kinds;
  for (const char *kind : kOutputKinds) kinds << QLatin1String(kind);
  const QString last = kinds.takeLast();
  return kinds.join(", ") + " or " + last;
}

settings_paths settings_paths::defaults() {
  return {QString::fromStdString(platform::registry_file()),
          QString::fromStdString(platform::ini_dir()) + '/' + kIniFileName,
          QString::fromStdString(platform::forms_dir()) + '/' + kFormsFileName};
}

host_settings load_settings(const settings_paths &paths, QStringList *problem_lines, QStringList *notes) {
  problem_list problems(problem_lines);
  host_settings settings;
  const std::optional<platform::registry_key> key = platform::registry_key::open(paths.registry, false);
  if (key) {
    problems.unreadable(paths.registry, key->unreadable_lines(),
                        [](int number) { return std::pair{number, "it is not a value"}; });
  }
  QString origin;
  if (key && key->value(kPosIdValue)) {
    read_from_key(settings, *key, paths.registry, problems);
    settings.source = settings_source::key;
    origin = "Settings read from the settings key " + logged_text(paths.registry);
  } else {
    const platform::ini_file ini(paths.ini);
    problems.unreadable(paths.ini, ini.unreadable_lines(), [](const platform::ini_file::unreadable_line &line) {
      return std::pair{line.number, line.reason};
    });
    read_from_ini(settings, ini, paths.ini, problems);
    const QString key_reason = key_unused_reason(paths.registry, key.has_value());
    const QFileInfo file(paths.ini);
    if (!file.exists()) {
      origin = "No settings found: " + key_reason + " and the settings file " + logged_text(paths.ini) +
               " is missing (TAVOLY_REGISTRY and TAVOLY_INI_DIR move them); running on the defaults";
    } else if (!file.isReadable()) {
      if (problem_lines != nullptr) {
        *problem_lines << "The settings file " + logged_text(paths.ini) + " cannot be read by this account (" + key_reason +
                              "); running on the defaults";
      }
    } else {
      origin = "Settings read from " + logged_text(paths.ini) + " (" + key_reason + ")";
    }
  }
  if (notes != nullptr && !origin.isEmpty()) *notes << origin;
  normalise(settings);
  return settings;
}

QStringList settings_lines(const host_settings &settings) {
  QStringList lines;
  for (const setting &s : kSettings) lines << QLatin1String(s.name) + '=' + one_line_text(text_of(settings, s));
  for (const device_kind &kind : kDeviceKinds) {
    for (const auto &[n, device] : settings.*kind.map) {
      lines << QLatin1String(kind.prefix) + QString::number(n) + '=' + one_line_text(device);
    }
  }
  return lines;
}

QString settings_origin(const host_settings &settings, const settings_paths &paths) {
  if (settings.source == settings_source::key) return paths.registry + " (the settings key)";
  return QFileInfo::exists(paths.ini) ? paths.ini : QString();
}

QStringList keep_in_range(host_settings &settings) {
  QStringList lines;
  problem_list problems(&lines);
  for (const setting &s : kSettings) {
    const QString where = QLatin1String(s.name);
    if (s.type == kind::numeric || s.form != nullptr) {
      const QString text = settings.*std::get<QString host_settings::*>(s.member);
      take_text(settings, s, text, QLatin1String(s.text_default), where, problems);
    } else if (s.type == kind::integer && !s.valid.holds(number_of(settings, s))) {
      problems.bad_value(where, QString::number(number_of(settings, s)), s.valid, QString::number(s.number_default));
      store_number(settings, s, s.number_default);
    }
  }
  return lines;
}

settings_saved save_settings(const host_settings &before, const host_settings &after, const settings_paths &paths) {
  return after.source == settings_source::ini ? save_to_ini(before, after, paths.ini)
                                              : save_to_key(before, after, paths.registry);
}

void apply_changes(host_settings &settings, const host_settings &from, const host_settings &to) {
  for (const setting &s : kSettings) {
    if (same_value(from, to, s)) continue;
    if (s.type == kind::text || s.type == kind::numeric) {
      store_text(settings, s, to.*std::get<QString host_settings::*>(s.member));
    } else {
      store_number(settings, s, number_of(to, s));
    }
  }
  for_each_changed_device(from, to, [&](const device_kind &kind, qint32 n, const QString &, const QString &device) {
    (settings.*kind.map)[n] = device;
  });
}

std::string com_device(const host_settings &settings, qint32 number) {
  const auto named = settings.com_devices.find(number);
  return named != settings.com_devices.end() ? named->second.toStdString() : platform::com_port_path(number);
}

std::string lpt_device(const host_settings &settings, qint32 number) {
  const auto named = settings.lpt_devices.find(number);
  return named != settings.lpt_devices.end() ? named->second.toStdString() : platform::lpt_port_path(number);
}

settings_saved save_state(const host_settings &settings, const settings_paths &paths) {
  if (settings.source == settings_source::key) {
    return write_key(paths.registry, [&](platform::registry_key &key) { key.set_dword(kStateValue, settings.sysstate); });
  }
  settings_saved saved;
  edit_ini(paths.ini, saved, [&](platform::ini_file &ini) {
    QStringList lines;
    problem_list problems(&lines);
    const quint8 stored = ini_state(ini, {}, problems);
    if (settings.sysstate == ssStandby) {
      saved.problems << QString("System state Standby is not saved to %1: its [%2] %3 holds only enabled (1) or "
                                "disabled (0), the next start is %4")
                            .arg(logged_text(paths.ini), kStateSection, kStateKey,
                                 stored == ssEnabled ? "enabled" : "disabled");
    } else if (stored != settings.sysstate || !lines.isEmpty()) {
      ini.set_text(kStateSection, kStateKey, settings.sysstate == ssEnabled ? "1" : "0");
    }
  });
  return saved;
}

void Saveformposition(qint32 top, qint32 left, const QString &token, const settings_paths &paths) {
  QSettings positions(paths.forms, QSettings::IniFormat);
  positions.setValue(token + '/' + kPositionX, left);
  positions.setValue(token + '/' + kPositionY, top);
  positions.sync();
}

void Getformposition(qint32 &top, qint32 &left, const QString &token, const settings_paths &paths) {
  const QSettings positions(paths.forms, QSettings::IniFormat);
  const auto number = [&](const char *key) {
    bool ok = false;
    const qint32 n = positions.value(token + '/' + key).toString().trimmed().toInt(&ok, 10);
    return ok ? n : kNoPosition;
  };
  left = number(kPositionX);
  top = number(kPositionY);
}
