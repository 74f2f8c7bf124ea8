#include "host/render/render_language.h"

#include <array>
#include <limits>

namespace {

constexpr char16_t kHostCommandMark = 0xFF;

struct named_colour {
  const char *name;
  quint32 value;
};

constexpr std::array<named_colour, 19> kColourTable{{
    {"BLACK", 0x000000},  {"MAROON", 0x000080}, {"GREEN", 0x008000},   {"OLIVE", 0x008080},
    {"NAVY", 0x800000},   {"PURPLE", 0x800080}, {"TEAL", 0x808000},    {"GRAY", 0x808080},
    {"SILVER", 0xC0C0C0}, {"RED", 0x0000FF},    {"LIME", 0x00FF00},    {"YELLOW", 0x00FFFF},
    {"BLUE", 0xFF0000},   {"FUCHSIA", 0xFF00FF}, {"AQUA", 0xFFFF00},   {"LTGRAY", 0xC0C0C0},
    {"DKGRAY", 0x808080}, {"WHITE", 0xFFFFFF},  {"NONE", kNoColour},
}};

// The colour identifiers of the toolkit the pages were first designed with.
constexpr std::array<named_colour, 23> kColourIdentifiers{{
    {"CLBLACK", 0x000000},  {"CLMAROON", 0x000080},  {"CLGREEN", 0x008000},  {"CLOLIVE", 0x008080},
    {"CLNAVY", 0x800000},   {"CLPURPLE", 0x800080},  {"CLTEAL", 0x808000},   {"CLGRAY", 0x808080},
    {"CLSILVER", 0xC0C0C0}, {"CLRED", 0x0000FF},     {"CLLIME", 0x00FF00},   {"CLYELLOW", 0x00FFFF},
    {"CLBLUE", 0xFF0000},   {"CLFUCHSIA", 0xFF00FF}, {"CLAQUA", 0xFFFF00},   {"CLLTGRAY", 0xC0C0C0},
    {"CLDKGRAY", 0x808080}, {"CLWHITE", 0xFFFFFF},   {"CLMONEYGREEN", 0xC0DCC0},
    {"CLSKYBLUE", 0xF0CAA6}, {"CLCREAM", 0xF0FBFF},  {"CLMEDGRAY", 0xA4A0A0}, {"CLNONE", kNoColour},
}};

enum class token_state { text, brace, command, host_command_mark, host_command };

}  // namespace

qsizetype process_job(const QString &job, render_sink &sink) {
  token_state state = token_state::text;
  QString command;
  qsizetype i = 0;
  sink.begin_job();
  while (i < job.size() && !sink.job_dropped()) {
    const QChar c = job[i];
    switch (state) {
      case token_state::text:
        if (c == u'{') {
          state = token_state::brace;
        } else if (c.unicode() == kHostCommandMark) {
          state = token_state::host_command_mark;
        } else if (c.unicode() >= 32 && sink.page_open()) {
          sink.add_char(c);
        }
        break;
      case token_state::brace:
        if (c == u'@') {
          command = QStringLiteral("@");
          state = token_state::command;
        } else {
          sink.add_char(c);
          state = token_state::text;
        }
        break;
      case token_state::command:
        if (c == u'}') {
          sink.run_command(command);
          state = token_state::text;
        } else {
          command += c;
        }
        break;
      case token_state::host_command_mark:
        state = token_state::text;
        if (c == u'@') {
          command = QStringLiteral("@");
          state = token_state::host_command;
          break;
        }
        // A lone 0xFF is an ordinary character; this unit is read afresh.
        if (sink.page_open()) sink.add_char(QChar(kHostCommandMark));
        continue;
      case token_state::host_command:
        if (c.unicode() == 0) {
          sink.run_command(command);
          state = token_state::text;
        } else {
          command += c;
        }
        break;
    }
    ++i;
  }
  if (i < job.size()) return i;
  if (state == token_state::host_command_mark && sink.page_open()) sink.add_char(QChar(kHostCommandMark));
  return i;
}

namespace {

// Counts the commands that open a page; draws nothing.
class page_start_counter : public render_sink {
 public:
  bool page_open() const override { return false; }
  void add_char(QChar) override {}
  void run_command(const QString &command) override {
    const QString name = parse_command(command).name;
    if (name == u"START_PORTRAIT" || name == u"START_LANDSCAPE") ++starts;
  }
  int starts = 0;
};

}  // namespace

int count_page_starts(const QString &job) {
  page_start_counter counter;
  process_job(job, counter);
  return counter.starts;
}

render_command parse_command(const QString &command) {
  render_command parsed;
  const QString body = command.startsWith(u'@') ? command.mid(1) : command;
  const qsizetype equals = body.indexOf(u'=');
  QString name = equals < 0 ? body : body.left(equals);
  QString args = equals < 0 ? QString() : body.mid(equals + 1);
  if (name.size() > kMaxCommandPart || args.size() > kMaxCommandPart) parsed.cut = true;
  name.truncate(kMaxCommandPart);
  args.truncate(kMaxCommandPart);
  parsed.name = name.toUpper();
  parsed.args = split_args(args);
  return parsed;
}

QStringList split_args(const QString &text) {
  QStringList args;
  qsizetype start = 0;
  while (start < text.size()) {
    const qsizetype comma = text.indexOf(u',', start);
    if (comma < 0) {
      args << text.mid(start);
      break;
    }
    args << text.mid(start, comma - start);
    start = comma + 1;
  }
  return args;
}

std::optional<qint32> render_number(const QString &text) {
  bool ok = false;
  qint64 value = 0;
  if (text.startsWith(u'$')) {
    const QString digits = text.mid(1);
    // Hexadecimal takes no sign of its own; 8 digits fill all 32 bits.
    if (digits.isEmpty() || digits.size() > 8 || digits.startsWith(u'+') || digits.startsWith(u'-')) return {};
    value = static_cast<qint64>(static_cast<qint32>(digits.toUInt(&ok, 16)));
  } else {
    value = text.toLongLong(&ok, 10);
    if (ok && (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())) ok = false;
  }
  if (!ok) return {};
  return static_cast<qint32>(value);
}

std::optional<quint32> colour_from_name(const QString &text) {
  const QString upper = text.toUpper();
  for (const named_colour &colour : kColourTable) {
    if (upper == QLatin1String(colour.name)) return colour.value;
  }
  for (const named_colour &colour : kColourIdentifiers) {
    if (upper == QLatin1String(colour.name)) return colour.value;
  }
  if (const std::optional<qint32> number = render_number(text)) return static_cast<quint32>(*number);
  return {};
}
