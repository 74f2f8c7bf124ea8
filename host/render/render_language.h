// The render language of the pages the host prints on the promotional
// printer: plain text with commands between "{@" and "}". This file splits a
// job into characters and commands and reads a command's name, arguments
// and colours; what the commands draw is render_page's.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Colours are 0x00BBGGRR values; this one stands for "no colour".
inline constexpr quint32 kNoColour = 0x7FFFFFFF;

// A command's name and its argument text are each cut to this many characters.
inline constexpr qsizetype kMaxCommandPart = 99;

// What the tokenizer hands on, one call a character or command.
class render_sink {
 public:
  virtual ~render_sink() = default;
  // A job starts; the rest of it is skipped once job_dropped() says so.
  virtual void begin_job() {}
  virtual bool job_dropped() const { return false; }
  virtual bool page_open() const = 0;
  virtual void add_char(QChar c) = 0;
  // The command's text from its "@", without the closing brace.
  virtual void run_command(const QString &command) = 0;
};

// Splits one job. Each job starts as plain text: there, "{" opens a brace,
// code units below 32 are dropped and the rest are characters while a page
// is open. After "{", "@" starts a command that "}" ends; any other unit is
// a character as it stands, page or no page ("{{" gives "{", "{" and a line
// feed a line break). The engine's own form of a command, the unit 0xFF,
// "@", the text and a NUL, is taken as a command too. A command still open
// at the end of the job is dropped, and so is the rest of a job the sink
// drops. The code units read: the job's length unless the sink dropped the
// rest.
qsizetype process_job(const QString &job, render_sink &sink);

// The pages a job opens: its START_PORTRAIT and START_LANDSCAPE commands.
int count_page_starts(const QString &job);

struct render_command {
  QString name;       // upper-cased, at most kMaxCommandPart characters
  QStringList args;   // from the argument text, cut to kMaxCommandPart
  bool cut = false;   // the name or the argument text was longer and was cut
};

// Reads "@NAME=arguments" (the "=" and the arguments are optional).
render_command parse_command(const QString &command);

// Splits at every comma: an empty argument between two commas counts, an
// empty text after the last comma does not; nothing is trimmed.
QStringList split_args(const QString &text);

// A colour by its name in the render language's table (BLACK, RED, NONE...),
// by a colour identifier (clRed), or as a number (decimal, or hexadecimal
// after "$"); case does not matter. Nothing for any other text.
std::optional<quint32> colour_from_name(const QString &text);

// A whole number as the render language writes one: decimal with an
// optional sign, or hexadecimal after "$". Nothing for any other text or a
// value past 32 bits.
std::optional<qint32> render_number(const QString &text);
