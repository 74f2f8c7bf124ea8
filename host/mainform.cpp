#include "host/mainform.h"

#include <QCoreApplication>
#include <cstdio>

#include "host/global.h"

namespace {
constexpr char kCaptionPrefix[] = "Tavoly Console - POS ";
constexpr char kRegistryFailure[] = "Could not open the registry";

void log_error(const char *text) { std::fprintf(stderr, "%s\n", text); }
}  // namespace

Tmain::Tmain(settings_paths paths) : paths_(std::move(paths)) {}

Tmain::~Tmain() {
  // Told on every orderly end, so that the watchdog does not start the host again.
  stop_hestrel();
  SessionEnding = true;
  terminator.terminate();
}

void Tmain::initialise() {
  hide();
  load_settings();
  setWindowTitle(kCaptionPrefix + settings_.POS_Id);
  // The saved state is applied even when it equals the current one.
  save_state();
  terminator.start(
      this, [this] { on_terminate_request(); }, kHostTerminateEvent, true);
}

void Tmain::on_terminate_request() {
  SessionEnding = true;
  QCoreApplication::quit();
}

void Tmain::load_settings() { settings_ = ::load_settings(paths_); }

void Tmain::save_settings() {
  if (!::save_settings(settings_, paths_)) log_error(kRegistryFailure);
}

void Tmain::save_state() {
  if (!::save_state(settings_.sysstate, paths_)) log_error(kRegistryFailure);
}

void Tmain::Saveformposition(qint32 top, qint32 left, const QString &token) {
  ::Saveformposition(top, left, token, paths_);
}

void Tmain::Getformposition(qint32 &top, qint32 &left, const QString &token) {
  ::Getformposition(top, left, token, paths_);
}
