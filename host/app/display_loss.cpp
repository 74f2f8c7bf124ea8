#include "host/app/display_loss.h"

#include <QGuiApplication>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/platform/x11_display.h"

namespace {

std::function<void(const QString &)> g_stop;
xcb_connection_t *g_qt_connection = nullptr;
QtMessageHandler g_next_handler = nullptr;

bool on_gui_thread() {
  const QCoreApplication *application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

void display_lost() {
  // Another thread leaves it to the GUI thread, which meets the break too.
  if (!on_gui_thread()) return;
  static bool stopping = false;
  if (!g_stop || std::exchange(stopping, true)) return;
  g_stop(QString::fromLocal8Bit(qgetenv("DISPLAY")));
  std::fflush(nullptr);
  // Nothing else is left to run: what the host holds has been ended in
  // order, and Qt's parts cannot be ended without their display.
  std::_Exit(EXIT_SUCCESS);
}

// Qt says that its connection broke just before it ends the program: the
// connection itself tells, whatever the words.
void watch_messages(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  g_next_handler(type, context, text);
  if (type != QtDebugMsg && type != QtInfoMsg && platform::xcb_connection_broken(g_qt_connection)) display_lost();
}

}  // namespace

void stop_on_display_loss(std::function<void(const QString &display)> stop) {
  g_stop = std::move(stop);
  static bool watching = false;
  if (std::exchange(watching, true)) return;
  platform::on_x11_break(display_lost);
  if (auto *x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    g_qt_connection = x11->connection();
    platform::report_x11_break(x11->display());
  }
  g_next_handler = qInstallMessageHandler(watch_messages);
}
