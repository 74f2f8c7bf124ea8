#include "host/core/log_text.h"

#include <QLocale>
#include <algorithm>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Characters a log line shows escaped: they end lines, a terminal takes
// them as codes, or they reorder or hide the text around them. An unpaired
// surrogate comes here as itself.
bool shown_escaped(char32_t c) {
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
}

// Whether a backslash in front of "next" would read as an escape.
bool starts_escape(char32_t next) {
  return shown_escaped(next) || next == u'\\' || next == u'n' || next == u'r' || next == u't' || next == u'x' ||
         next == u'u' || next == u'U';
}

QString escaped(char32_t c) {
  switch (c) {
    case u'\n': return QStringLiteral("\\n");
    case u'\r': return QStringLiteral("\\r");
    case u'\t': return QStringLiteral("\\t");
    default: break;
  }
  const auto code = static_cast<uint>(c);
  if (code <= 0xFF) return QStringLiteral("\\x%1").arg(code, 2, 16, QChar(u'0'));
  if (code <= 0xFFFF) return QStringLiteral("\\u%1").arg(code, 4, 16, QChar(u'0'));
  return QStringLiteral("\\U%1").arg(code, 8, 16, QChar(u'0'));
}

// The character at "i": a surrogate pair as its code point, anything else
// (an unpaired surrogate too) as its code unit; "units" its length.
char32_t character_at(QStringView text, qsizetype i, qsizetype &units) {
  const QChar c = text[i];
  if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
    units = 2;
    return QChar::surrogateToUcs4(c, text[i + 1]);
  }
  units = 1;
  return c.unicode();
}

// How many characters "c" takes in a line: its escape, a backslash as if
// doubled.
qsizetype shown_width(char32_t c) {
  if (c == u'\\') return 2;
  if (shown_escaped(c)) return escaped(c).size();
  return QChar::requiresSurrogates(c) ? 2 : 1;
}

// The UTF-8 sequence at "i" (no overlong forms, surrogates or code points
// past U+10FFFF): its code point, or U+FFFD for a byte that starts none.
char32_t utf8_at(QByteArrayView bytes, qsizetype i, qsizetype &length) {
  const auto byte = [&](qsizetype at) { return static_cast<uchar>(bytes[at]); };
  const uchar lead = byte(i);
  length = 1;
  if (lead < 0x80) return lead;
  qsizetype follow = 0;
  char32_t code = 0;
  uchar low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacement;
  }
  if (i + follow >= bytes.size()) return kReplacement;
  for (qsizetype n = 1; n <= follow; ++n) {
    const uchar b = byte(i + n);
    if (n == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return kReplacement;
    code = (code << 6) | (b & 0x3F);
  }
  length = 1 + follow;
  return code;
}

QString left_out_note(qsizetype count, const char *unit) {
  return " ... (" + QLocale(QLocale::English).toString(count) + " more " + unit + (count == 1 ? ")" : "s)");
}

}  // namespace

QString one_line_text(const QString &text) {
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return c == u'\\' || shown_escaped(c.unicode()); })) {
    return text;
  }
  QString line;
  line.reserve(text.size() + 16);
  for (qsizetype i = 0, units = 1; i < text.size(); i += units) {
    const char32_t c = character_at(text, i, units);
    if (c == u'\\') {
      qsizetype next_units = 0;
      const bool escape_follows = i + 1 < text.size() && starts_escape(character_at(text, i + 1, next_units));
      line += escape_follows ? QStringLiteral("\\\\") : QStringLiteral("\\");
    } else if (shown_escaped(c)) {
      line += escaped(c);
    } else {
      line += text.mid(i, units);
    }
  }
  return line;
}

QString logged_text(QStringView text) {
  qsizetype shown = 0, i = 0, units = 1;
  for (; i < text.size(); i += units) {
    const qsizetype width = shown_width(character_at(text, i, units));
    if (shown + width > kLoggedTextShown) break;
    shown += width;
  }
  if (i == text.size()) return text.toString();
  qsizetype more = 0;
  for (qsizetype j = i; j < text.size(); j += units, ++more) character_at(text, j, units);
  return text.left(i).toString() + left_out_note(more, "character");
}

QString logged_text(QByteArrayView bytes, qsizetype left_out, qsizetype shown_most) {
  QString text;
  qsizetype shown = 0, i = 0, length = 1;
  for (; i < bytes.size(); i += length) {
    const char32_t c = utf8_at(bytes, i, length);
    const qsizetype width = shown_width(c);
    if (shown + width > shown_most) break;
    shown += width;
    text += QChar::fromUcs4(c);
  }
  const qsizetype more = bytes.size() - i + left_out;
  return more > 0 ? text + left_out_note(more, "byte") : text;
}
