// Qt's own warnings carry text from outside (an address the engine asked
// for, a window title, a file name) into the standard error output: each
// is made one short escaped line there, as every line of the log is.
#pragma once

// Puts the cut in front of the message handler installed so far, which
// still writes each message; one installed later runs before it.
void log_qt_messages_as_outside_text();
