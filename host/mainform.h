// The host's main window: created first and kept hidden; it holds the
// settings and the system state, and listens for the terminate event.
#pragma once

#include <QMainWindow>

#include "host/settings.h"
#include "host/term_event.h"

class Tmain : public QMainWindow {
 public:
  explicit Tmain(settings_paths paths = settings_paths::defaults());
  ~Tmain() override;

  // Start-up, once all windows exist. Throws settings_error when a stored
  // setting has the wrong type.
  void initialise();

  void load_settings();
  void save_settings();
  void save_state();
  void Saveformposition(qint32 top, qint32 left, const QString &token);
  void Getformposition(qint32 &top, qint32 &left, const QString &token);

  const host_settings &settings() const { return settings_; }
  bool session_ending() const { return SessionEnding; }

 private:
  void on_terminate_request();

  settings_paths paths_;
  host_settings settings_;
  bool SessionEnding = false;
  term_event terminator;
};
