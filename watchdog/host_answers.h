// Whether the running host answers: its window thread takes requests on
// the host's request socket, and one it has no use for is answered at once
// from its event loop. A host stopped (SIGSTOP) or stuck answers nothing
// while the connection waits in its socket. Its keyboard grabs stand while
// it does not answer, so no key reaches the POS: after a few seconds the
// keyboards it holds are given back to the desktop; after a longer while
// the host is ended (SIGKILL), so that it is started again as after a
// crash. A host that is stopping in order is left alone: its stop takes
// its bounded while without an event loop.
#pragma once

#include <sys/types.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "watchdog/hestrel_log.h"

class host_answers : public QObject {
 public:
  struct timing {
    int ask_ms = 1000;
    int give_back_keyboards_ms = 3000;
    int end_host_ms = 45000;
  };

  // "display": the host's display, where its keyboards are given back
  // (none: nothing is given back). "host_ended" follows an end it made.
  host_answers(timing intervals, std::string display, const hestrel_log &log, std::function<void()> host_ended);

  // Asks while the host is up.
  void watch();
  void stop_watching();

 private:
  void ask();
  void answered();
  // No host listens: none to wait for.
  void nobody_asked();
  void look_at_silence();
  void end_question();

  timing timing_;
  std::string display_;
  const hestrel_log &log_;
  std::function<void()> host_ended_;
  QTimer ask_timer_;
  std::unique_ptr<QLocalSocket> question_;
  pid_t asked_host_ = 0;  // the process that listens at the socket
  // Since the host's last answer (or since asking began).
  QElapsedTimer silent_since_;
  bool keyboards_given_back_ = false;
  bool silence_said_ = false;
};
