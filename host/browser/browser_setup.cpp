#include "host/browser/browser_setup.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QWebEngineUrlScheme>
#include <unistd.h>

namespace {

bool g_available = false;
bool g_files = false;
QString g_problem;

// Where Qt WebEngine looks for its page process, as it does.
QString page_process_path() {
  const QString named = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (!named.isEmpty()) return named;
  return QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
}

bool sandbox_switched_off() {
  return qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") ||
         qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox");
}

QString why_pages_cannot_run() {
  if (!QFileInfo(page_process_path()).isExecutable()) return "its page process is missing (" + page_process_path() + ")";
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return "there is no screen (" + platform + ")";
  if (geteuid() == 0 && !sandbox_switched_off())
    return "its pages do not run for root while their sandbox is on (QTWEBENGINE_DISABLE_SANDBOX)";
  return {};
}

void register_scheme(const char *name) {
  QWebEngineUrlScheme scheme(name);
  // "z8://guid/..." and "dcef://c/...": the first segment is a host, so
  // relative links and the origin of a page work as on the web.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

bool setup_browser_library(bool with_files) {
  g_available = false;
  g_problem = why_pages_cannot_run();
  if (!g_problem.isEmpty()) return false;
  // Web views share their drawing context with the application's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  register_scheme(kZ8SchemeName);
  if (with_files) register_scheme(kFileSchemeName);
  g_files = with_files;
  g_available = true;
  return true;
}

bool browser_available() { return g_available; }
QString browser_problem() { return g_problem; }
bool file_scheme_registered() { return g_files; }
