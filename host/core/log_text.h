// A text made one log line. Text from outside (datagrams, the engine's
// messages, files, window titles, other programs' requests) may hold line
// ends and terminal codes that would forge lines or move a terminal's
// cursor, and characters that reorder or hide what follows (bidirectional
// controls, zero-width characters): control characters, line and paragraph
// separators, format characters and unpaired surrogates are shown escaped
// ("\n", "\r", "\t", "\x1b", "\u202e", "\U000e0041"), and a backslash is
// doubled only where it would otherwise read as the start of such an
// escape. Any other text is left as it is.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

QString one_line_text(const QString &text);

// How much of a text from outside one log line shows: characters as the
// line shows them (one_line_text), an escape counted whole.
inline constexpr qsizetype kLoggedTextShown = 400;

// Text from outside as a log line takes it: cut where its shown form would
// pass kLoggedTextShown characters, saying after it how much was left out
// ("... (59,800 more bytes)"). The log shows it escaped as it shows every
// line. Every place that logs text from outside logs it through here.
QString logged_text(QStringView text);
// Bytes read as UTF-8, a byte that does not read as U+FFFD. "left_out":
// bytes of the same text that were dropped before it came here; "shown":
// how much of it the line shows, for lines that promise more.
QString logged_text(QByteArrayView bytes, qsizetype left_out = 0, qsizetype shown = kLoggedTextShown);
