// The browser in tests: its schemes made known before the application, a
// private X server with a window manager, and the browser's page processes
// allowed to run for root (a container's user), where the kernel sandbox of
// Chromium refuses to start.
#pragma once

#include <QApplication>
#include <QWebEnginePage>
#include <QtGlobal>
#include <unistd.h>

#include "engine_fixture.h"
#include "event_loop.h"
#include "host/browser_setup.h"
#include "x11_input.h"
#include "xvfb.h"

namespace hosttest {

// Once for the process, before any window; false when something is missing.
inline bool prepare_browser_application() {
  static const bool prepared = [] {
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!start_xvfb()) return false;
    if (!setup_browser_library(true)) return false;
    ensure_gui_application();
    return start_window_manager();
  }();
  return prepared;
}

// The result of a script run in the page, waited for.
inline QVariant run_script(QWebEnginePage &page, const QString &script) {
  bool done = false;
  QVariant result;
  page.runJavaScript(script, [&](const QVariant &value) {
    result = value;
    done = true;
  });
  pumped_until([&] { return done; });
  return result;
}

}  // namespace hosttest
