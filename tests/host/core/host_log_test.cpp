// The host's logging path and its journal on the standard error output:
// every line the system log shows reaches the journal, under the same
// boxes, also those logged straight into the system log and those of the
// main window's state switch; and whatever a line's text holds, it stays
// one line in the log, the journal, the exception file and log.txt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QStringDecoder>
#include <array>
#include <random>
#include <thread>

#include "engine_fixture.h"
#include "host/core/global.h"
#include "host/core/host_log.h"
#include "host/app/mainform.h"
#include "host/core/statusmgr.h"
#include "host/core/sys_log.h"
#include "sandbox.h"
#include "stderr_capture.h"

// Readable texts in the failures.
void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using hosttest::pump_events;
using hosttest::read_file;

// The journal's lines as "Kind: text"; Qt's own warnings are left out.
QStringList journal(const std::string &written) {
  static const QRegularExpression form(R"(^\d\d:\d\d:\d\d\.\d\d\d ((Info|Error|Comms|Print|Slave|Exception): .*)$)");
  QStringList lines;
  for (const QString &line : QString::fromLocal8Bit(written).split('\n')) {
    const QRegularExpressionMatch match = form.match(line);
    if (match.hasMatch()) lines << match.captured(1);
  }
  return lines;
}

QStringList shown(const sys_log &log) {
  QStringList rows;
  for (const sys_log_row &row : log.rows()) rows << row.kind + ": " + row.msg;
  return rows;
}

// Control characters, separators, format characters (bidirectional
// controls, zero-width characters) and surrogates: a surrogate pair of a
// character beyond U+FFFF may stand in a line, when that character is none
// of these.
bool has_control(const QString &text) {
  const auto hidden = [](char32_t c) {
    switch (QChar::category(c)) {
      case QChar::Other_Control:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
      case QChar::Other_Format:
      case QChar::Other_Surrogate:
        return true;
      default:
        return false;
    }
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();  // an unpaired surrogate as itself
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    if (hidden(c)) return true;
  }
  return false;
}

// Reads an escaped text back: "\\", "\n", "\r", "\t", "\xHH", "\uHHHH" and
// "\UHHHHHHHH" are escapes, any other backslash stands for itself.
QString unescaped(const QString &text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const QChar next = text[i + 1];
    const auto hex = [&](int digits) {
      out += QChar(text.mid(i + 2, digits).toUShort(nullptr, 16));
      i += 1 + digits;
    };
    switch (next.unicode()) {
      case '\\': out += '\\'; ++i; break;
      case 'n': out += '\n'; ++i; break;
      case 'r': out += '\r'; ++i; break;
      case 't': out += '\t'; ++i; break;
      case 'x': hex(2); break;
      case 'u': hex(4); break;
      case 'U':
        out += QString::fromUcs4(std::array<char32_t, 1>{text.mid(i + 2, 8).toUInt(nullptr, 16)}.data(), 1);
        i += 9;
        break;
      default: out += '\\'; break;
    }
  }
  return out;
}

class HostLog : public ::testing::Test {
 protected:
  hosttest::sandbox box_;
  hosttest::stderr_capture errors_{box_.root() / "stderr"};
  sys_log log_{box_.data_dir().string() + '/'};
  host_log host_log_;

  HostLog() {
    std::filesystem::create_directories(box_.data_dir());
    hosttest::ensure_gui_application();
    host_log_.set_sys_log(&log_);
  }
};

TEST_F(HostLog, TheJournalHoldsEveryLineTheLogShowsUnderTheSameBoxes) {
  host_log_.log_event("Port bound : 12345", seInfo);
  host_log_.log_event("comms, box off", seComms);
  host_log_.log_event("print, box off", sePrint);
  log_.log_comms = true;
  log_.log_print = true;
  host_log_.log_event("comms, box on", seComms);
  host_log_.log_event("print, box on", sePrint);
  host_log_.log_event("engine debug", seSlave);
  host_log_.log_event("failed", seException);
  std::thread([this] { host_log_.post_log("from a worker", seError); }).join();
  pump_events(50);
  // Straight into the system log, as the status manager logs.
  TStatusManager status(&log_);
  status.register_slave("000000000007", "127.0.0.1", "v5", "3");
  const QStringList window = shown(log_);
  EXPECT_EQ(window, (QStringList{"Info: System Started", "Info: Port bound : 12345", "Comms: comms, box on",
                                 "Print: print, box on", "Slave: engine debug", "Exception: failed",
                                 "Error: from a worker", "Info: Slave 000000000007 detected"}));
  EXPECT_EQ(journal(errors_.text()), window);
  log_.clear();
  EXPECT_EQ(journal(errors_.text()).last(), "Info: Log cleared");

  // Once the host ends only what its end reports is written, and only there.
  host_log_.set_ending();
  host_log_.log_event("too late", seInfo);
  host_log_.report("Printer output kept: 12 bytes", seInfo);
  EXPECT_EQ(journal(errors_.text()).last(), "Info: Printer output kept: 12 bytes");
  EXPECT_EQ(shown(log_).last(), "Info: Log cleared");
}

// Text from outside may carry line ends, escape codes and separators to
// forge lines or move a terminal's cursor: they are shown escaped, in one
// way that reads back to the text exactly.
TEST_F(HostLog, ControlCharactersAreShownEscapedAndPlainTextIsLeftAlone) {
  struct row {
    QString text, logged;
  };
  const row rows[] = {
      {"EVENT:X\n12:00:00.000 Error: forged", R"(EVENT:X\n12:00:00.000 Error: forged)"},
      {"\x1b[2J\x1b[31mred\r", R"(\x1b[2J\x1b[31mred\r)"},
      {"tab\there\x7f", R"(tab\there\x7f)"},
      {QString("nul") + QChar(0) + "end", R"(nul\x00end)"},
      {QString("next") + QChar(0x85) + QChar(0x9b) + "line", R"(next\x85\x9bline)"},
      {QString("para") + QChar(0x2028) + QChar(0x2029), R"(para\u2028\u2029)"},
      {R"(Global\TavolyNBTerminate C:\dir\file\)", R"(Global\TavolyNBTerminate C:\dir\file\)"},
      {R"(a\nb \x1b \\ \u)", R"(a\\nb \\x1b \\\ \\u)"},
      {"\\\n", R"(\\\n)"},
      {QString::fromUtf8("Grüße, ½ € 😀"), QString::fromUtf8("Grüße, ½ € 😀")},
  };
  for (const row &r : rows) {
    host_log_.log_event(r.text, seError);
    EXPECT_EQ(log_.rows().back().msg, r.logged);
    EXPECT_EQ(unescaped(log_.rows().back().msg), r.text);
  }
  const QStringList lines = journal(errors_.text());
  ASSERT_EQ(lines.size(), 1 + static_cast<qsizetype>(std::size(rows)));
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(lines[static_cast<qsizetype>(i) + 1], "Error: " + rows[i].logged);

  // A text another program asks the host to show is one line there too.
  const std::size_t before = errors_.text().size();
  show_message("from a request\n12:00:00.000 Error: forged");
  EXPECT_EQ(errors_.text().substr(before), "from a request\\n12:00:00.000 Error: forged\n");
}

// Characters that reorder or hide the text around them make a line read as
// something else ("PAY" + U+202E + "0001 OT DETIDERC" shows as "PAYCREDITED
// TO 1000"): they are shown escaped too, and the line still reads back.
TEST_F(HostLog, CharactersThatReorderOrHideTextAreShownEscaped) {
  struct row {
    QString text, logged;
  };
  const row rows[] = {
      {QString::fromUtf8("EVENT:PAY\u202E0001 OT DETIDERC"), R"(EVENT:PAY\u202e0001 OT DETIDERC)"},
      {QString::fromUtf8("a\u202Ab\u202Bc\u202Cd\u202De"), R"(a\u202ab\u202bc\u202cd\u202de)"},
      {QString::fromUtf8("\u2066x\u2067y\u2068z\u2069\u061C"), R"(\u2066x\u2067y\u2068z\u2069\u061c)"},
      {QString::fromUtf8("zero\u200Bwidth\u200C\u200D\u200E\u200F\u2060\uFEFF"),
       R"(zero\u200bwidth\u200c\u200d\u200e\u200f\u2060\ufeff)"},
      {QString::fromUtf8("soft\u00ADhyphen, tag \U000E0041"), R"(soft\xadhyphen, tag \U000e0041)"},
      {QString("lone ") + QChar(0xD800) + "x" + QChar(0xDC00), R"(lone \ud800x\udc00)"},
      {R"(\U and \u)", R"(\\U and \\u)"},
      {QString::fromUtf8("ok: \u00E9 \u05D0\u05D1 \U0001F600"), QString::fromUtf8("ok: \u00E9 \u05D0\u05D1 \U0001F600")},
  };
  for (const row &r : rows) {
    host_log_.log_event(r.text, seInfo);
    EXPECT_EQ(log_.rows().back().msg, r.logged);
    EXPECT_EQ(unescaped(log_.rows().back().msg), r.text);
  }
}

// Text from outside is cut where its line would pass what a person reads,
// counting escapes whole, never within a character, and says how much
// was left out.
TEST_F(HostLog, OutsideTextIsCutWhereItsLineWouldPassTheLimitSayingHowMuchWasLeft) {
  static_assert(kLoggedTextShown == 400, "the cases count with it");
  struct row {
    QString logged, expected;
  };
  const row rows[] = {
      {logged_text(QByteArray("EVENT:DOOR")), "EVENT:DOOR"},
      {logged_text("EVENT:" + QByteArray(60000 - 6, 'A')), "EVENT:" + QString(394, 'A') + " ... (59,600 more bytes)"},
      {logged_text(QByteArray(1000, '\x1b')), QString(100, QChar(0x1b)) + " ... (900 more bytes)"},
      {logged_text(QByteArray(1000, '\\')), QString(200, '\\') + " ... (800 more bytes)"},
      {logged_text(QString::fromUtf8("\u20AC").repeated(1000).toUtf8()), QString::fromUtf8("\u20AC").repeated(400) +
                                                                           " ... (1,800 more bytes)"},
      {logged_text(QByteArray("a\xff\xc3(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80z")),
       "a" + QString(2, QChar(0xFFFD)) + "(" + QString(9, QChar(0xFFFD)) + "z"},
      {logged_text(QByteArray("abc"), 10), "abc ... (10 more bytes)"},
      {logged_text(QByteArray(401, 'b')), QString(400, 'b') + " ... (1 more byte)"},
      {logged_text(QString(500, 'x')), QString(400, 'x') + " ... (100 more characters)"},
      {logged_text(QString(399, 'x') + QString::fromUtf8("\U0001F600\U0001F600")),
       QString(399, 'x') + " ... (2 more characters)"},
      {logged_text(QString(400, 'x')), QString(400, 'x')},
  };
  for (const row &r : rows) EXPECT_EQ(r.logged, r.expected);
}

// Random bytes (most of them not UTF-8), UTF-8 of every kind of character
// and random UTF-16 code units, short and long: whatever comes, the log
// shows one line of valid UTF-8 no longer than the limit and its note, and
// what it shows of the text reads back to the text's start.
TEST_F(HostLog, AnyOutsideTextIsOneBoundedLineOfValidUtf8) {
  static const QRegularExpression note(R"(^(.*) \.\.\. \(([\d,]+) more (bytes?|characters?)\)$)",
                                       QRegularExpression::DotMatchesEverythingOption);
  constexpr qsizetype kLongestNote = 40;
  std::mt19937 random(1201);
  const char32_t specials[] = {u'\\', u'\n', u'\r', u'x', u'u', u'U', u'n', 0x1b, 0, 0x7f, 0x85, 0xAD, 0x061C,
                               0x200B, 0x200F, 0x2028, 0x202E, 0x2066, 0xFEFF, 0xE0041, 0x1F600, 0x10FFFF, u'.'};
  const auto random_length = [&] {
    switch (random() % 3) {
      case 0: return static_cast<qsizetype>(random() % 40);
      case 1: return static_cast<qsizetype>(random() % 2000);
      default: return static_cast<qsizetype>(random() % 100000);
    }
  };
  // The line as the log shows it: one line, valid UTF-8, bounded; what it
  // shows of the text, and how much it says was left out.
  const auto shown = [&](const QString &logged, qsizetype &left_out) {
    const QString line = one_line_text(logged);
    EXPECT_FALSE(has_control(line));
    EXPECT_LE(line.size(), kLoggedTextShown + kLongestNote);
    const QByteArray utf8 = line.toUtf8();
    QStringDecoder decoder(QStringDecoder::Utf8);
    EXPECT_EQ(QString(decoder(utf8)), line);
    EXPECT_FALSE(decoder.hasError());
    const QRegularExpressionMatch cut = note.match(line);
    left_out = cut.hasMatch() ? cut.captured(2).remove(',').toLongLong() : 0;
    return unescaped(cut.hasMatch() ? cut.captured(1) : line);
  };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const qsizetype length = random_length();
    qsizetype left_out = 0;
    if (round % 3 == 0) {
      QByteArray bytes(length, '\0');
      for (char &b : bytes) b = static_cast<char>(random());
      shown(logged_text(bytes), left_out);
      ASSERT_LE(left_out, bytes.size());
    } else if (round % 3 == 1) {
      QString text;
      for (qsizetype n = 0; n < length; ++n) {
        const char32_t c = random() % 3 == 0 ? specials[random() % std::size(specials)] : 0x20 + random() % 0x3000;
        text += QChar::fromUcs4(QChar::isSurrogate(c) ? char32_t{u'?'} : c);
      }
      const QByteArray bytes = text.toUtf8();
      const QByteArray read_back = shown(logged_text(bytes), left_out).toUtf8();
      ASSERT_EQ(read_back, bytes.left(bytes.size() - left_out));
    } else {
      QString text(length, Qt::Uninitialized);
      for (QChar &c : text) c = random() % 4 == 0 ? QChar(static_cast<char16_t>(0xD800 + random() % 0x800))
                                                  : QChar(static_cast<char16_t>(specials[random() % 13]));
      const QString read_back = shown(logged_text(text), left_out);
      ASSERT_TRUE(text.startsWith(read_back));
      ASSERT_EQ(left_out > 0, read_back.size() < text.size());
    }
  }
}

// Random texts of every character, and of every byte read as the host reads
// outside bytes, through the logging path to each place it writes: every
// text is one line with no control character in the log, the journal, the
// exception file and log.txt, reads back exactly, and plain text is left as
// it is.
TEST_F(HostLog, RandomTextsAreEachOneLineEverywhere) {
  global_init({"DEBUG"});
  log_.log_comms = true;
  log_.log_print = true;
  std::mt19937 random(4711);
  const char16_t specials[] = {u'\\', u'\n', u'\r', u't', u'x', u'u', u'n', 0x1b, 0, 0x7f, 0x85, 0x9b, 0x2028, 0x2029, u' '};
  constexpr int kTexts = 3000;
  int exceptions = 0;
  QStringList expected_rows;
  for (int i = 0; i < kTexts; ++i) {
    QString text;
    const bool plain = random() % 4 == 0;
    const int length = static_cast<int>(random() % 40);
    if (plain) {
      // Printable text without a backslash, some of it beyond ASCII.
      for (int n = 0; n < length; ++n) {
        const char16_t c = random() % 5 == 0 ? static_cast<char16_t>(0xC0 + random() % 0x100)
                                             : static_cast<char16_t>(0x20 + random() % 0x5F);
        text += c == u'\\' ? QChar(u'/') : QChar(c);
      }
    } else if (random() % 2 == 0) {
      QByteArray bytes;
      for (int n = 0; n < length; ++n) bytes += static_cast<char>(random() % 256);
      text = QString::fromLocal8Bit(bytes);
    } else {
      for (int n = 0; n < length; ++n) {
        text += random() % 2 == 0 ? QChar(specials[random() % std::size(specials)])
                                  : QChar(static_cast<char16_t>(random() % 0xD800));
      }
    }
    const auto kind = static_cast<event_kind>(random() % 6);
    exceptions += kind == seException ? 1 : 0;
    host_log_.log_event(text, kind);
    host_log_.append_debug_log(text);
    const QString logged = log_.rows().back().msg;
    ASSERT_FALSE(has_control(logged)) << i;
    ASSERT_EQ(unescaped(logged), text) << i;
    if (plain) {
      ASSERT_EQ(logged, text) << i;
    }
    expected_rows << event_kind_text(kind) + ": " + logged;
  }
  global_init({});

  const QStringList lines = journal(errors_.text());
  ASSERT_EQ(lines.size(), 1 + kTexts);
  EXPECT_EQ(lines.mid(1), expected_rows);
  for (const QString &line : lines) ASSERT_FALSE(has_control(line));

  // The files end their lines in CR LF and hold no other control character.
  const auto file_lines = [](const std::filesystem::path &path) {
    const QString text = QString::fromLocal8Bit(read_file(path));
    QStringList file = text.split("\r\n");
    EXPECT_TRUE(file.last().isEmpty());
    file.removeLast();
    for (const QString &line : file) EXPECT_FALSE(has_control(line)) << line.toStdString();
    return file.size();
  };
  EXPECT_EQ(file_lines(box_.data_dir() / "exceptions.txt"), exceptions);
  EXPECT_EQ(file_lines(box_.data_dir() / "log.txt"), kTexts);
}

// The main window's state switch, as the tray's Disable, Standby and
// Enable items turn it, reaches the journal.
TEST(HostLogMainWindow, TheTraysStateItemsReachTheJournal) {
  hosttest::sandbox box;
  hosttest::stderr_capture errors(box.root() / "stderr");
  global_init({});
  hosttest::ensure_gui_application();
  sys_log log(box.data_dir().string() + '/');
  {
    Tmain main(settings_paths::defaults(), FAKE_SLAVE_LIBRARY);
    main.set_sys_log(&log);
    main.initialise();
    main.disable_item().trigger();
    main.standby_item().trigger();
    main.enable_item().trigger();
  }
  const QStringList lines = journal(errors.text());
  const QStringList states = lines.filter(QRegularExpression("^Info: System (Enabled|Disabled|Standby)$"));
  EXPECT_EQ(states, (QStringList{"Info: System Enabled", "Info: System Disabled", "Info: System Standby",
                                 "Info: System Enabled"}))
      << lines.join('\n').toStdString();
}

}  // namespace
