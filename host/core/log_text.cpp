#include "host/core/log_text.h"

#include <algorithm>

namespace {

// Characters a log line shows escaped: they end lines, or a terminal takes
// them as codes.
bool shown_escaped(QChar c) {
  const QChar::Category category = c.category();
  return category == QChar::Other_Control || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph;
}

// Whether a backslash in front of "next" would read as an escape.
bool starts_escape(QChar next) {
  return shown_escaped(next) || next == u'\\' || next == u'n' || next == u'r' || next == u't' || next == u'x' ||
         next == u'u';
}

QString escaped(QChar c) {
  switch (c.unicode()) {
    case u'\n': return QStringLiteral("\\n");
    case u'\r': return QStringLiteral("\\r");
    case u'\t': return QStringLiteral("\\t");
    default: break;
  }
  const auto code = static_cast<uint>(c.unicode());
  return code <= 0xFF ? QStringLiteral("\\x%1").arg(code, 2, 16, QChar(u'0'))
                      : QStringLiteral("\\u%1").arg(code, 4, 16, QChar(u'0'));
}

}  // namespace

QString one_line_text(const QString &text) {
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return c == u'\\' || shown_escaped(c); })) return text;
  QString line;
  line.reserve(text.size() + 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\\') {
      line += i + 1 < text.size() && starts_escape(text[i + 1]) ? QStringLiteral("\\\\") : QStringLiteral("\\");
    } else if (shown_escaped(c)) {
      line += escaped(c);
    } else {
      line += c;
    }
  }
  return line;
}
