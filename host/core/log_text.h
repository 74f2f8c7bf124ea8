// A text made one log line. Text from outside (datagrams, the engine's
// messages, files, other programs' requests) may hold line ends and
// terminal codes that would forge lines or move a terminal's cursor:
// control characters and line or paragraph separators are shown escaped
// ("\n", "\r", "\t", "\x1b", "\u2028"), and a backslash is doubled only
// where it would otherwise read as the start of such an escape. Any other
// text is left as it is.
#pragma once

#include <QString>

QString one_line_text(const QString &text);
