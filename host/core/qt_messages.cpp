#include "host/core/qt_messages.h"

#include <QString>
#include <QtGlobal>

#include "host/core/log_text.h"

namespace {

QtMessageHandler g_writer = nullptr;

void write_as_outside_text(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  g_writer(type, context, one_line_text(logged_text(text)));
}

}  // namespace

void log_qt_messages_as_outside_text() {
  if (g_writer != nullptr) return;
  g_writer = qInstallMessageHandler(write_as_outside_text);
}
