#include "host/app/display_loss.h"

#include <QGuiApplication>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/platform/x11_display.h"

namespace {

std::function<void(const QString &, bool)> g_stop;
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
  const QByteArray display = qgetenv("DISPLAY");
  // A connection killed (a window manager's force-quit) while the server
  // lives is not the session's end: the watchdog is to start the host again.
  const bool gone = platform::x11_display_gone(display.toStdString());
  g_stop(QString::fromLocal8Bit(display), gone);
  std::fflush(nullptr);
  // Nothing else is left to run: what the host holds has been ended in
  // order, and Qt's parts cannot go on without their connection.
  std::_Exit(gone ? EXIT_SUCCESS : EXIT_FAILURE);
}

// Qt says that its connection broke just before it ends the program: the
// connection itself tells, whatever the words.
void watch_messages(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  g_next_handler(type, context, text);
  if (type != QtDebugMsg && type != QtInfoMsg && platform::xcb_connection_broken(g_qt_connection)) display_lost();
}

}  // namespace

void stop_on_display_loss(std::function<void(const QString &display, bool display_gone)> stop) {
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
