// A private X server for the tests that show real windows: Xvfb on a
// display it picks itself, ended with the test process. Qt then uses its
// X11 platform instead of the screenless one the sandbox sets.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace hosttest {

// Starts the server once for the process; false when Xvfb cannot run.
inline bool start_xvfb() {
  static const bool started = [] {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // While it looks for a free display the server reports every one that
    // other servers hold ("server already running"): that is its search,
    // not a fault. Its words are kept apart and shown only if it fails.
    std::FILE *words = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      if (words != nullptr) dup2(fileno(words), STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) return false;
    std::string display;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    if (display.empty()) {
      if (words != nullptr) {
        std::rewind(words);
        char text[4096];
        std::fputs("Xvfb did not start:\n", stderr);
        while (std::fgets(text, sizeof text, words) != nullptr) std::fputs(text, stderr);
      }
      return false;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // With a display and no session bus, the bus library would start one by
    // forking the threaded test, and under the address sanitizer the child
    // can spin on a lock a vanished thread held. There is no bus to find.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavoly-test-bus", 1);
    // The server ends with the test process (its death signal), not among
    // the exit handlers: ended there, Qt's X threads (the browser's too)
    // could still read from it and end the process with an X I/O error.
    return true;
  }();
  return started;
}

}  // namespace hosttest
