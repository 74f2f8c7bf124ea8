#include "host/platform/stop_signal.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

int g_pair[2] = {-1, -1};

void on_signal(int number) {
  const int saved = errno;
  // The signal's number travels as the byte: the owner learns which it was.
  const auto byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = write(g_pair[0], &byte, 1);
  errno = saved;
}

// SIGTERM always; the others only where the starter did not mean them to be ignored.
struct stop_signal_kind {
  int number;
  bool unless_ignored;
};
constexpr stop_signal_kind kStopSignals[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};

}  // namespace

bool stop_signal::install(std::function<void()> on_stop) {
  if (g_pair[0] >= 0) return false;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) return false;
  on_stop_ = std::move(on_stop);
  notifier_ = std::make_unique<QSocketNotifier>(g_pair[1], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    char bytes[16];
    for (ssize_t got = 0; (got = read(g_pair[1], bytes, sizeof bytes)) > 0;) last_signal_ = bytes[got - 1];
    if (on_stop_) on_stop_();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const stop_signal_kind &kind : kStopSignals) {
    taken_signal taken{kind.number, {}};
    if (sigaction(kind.number, nullptr, &taken.before) != 0) return false;
    if (kind.unless_ignored && taken.before.sa_handler == SIG_IGN) continue;
    if (sigaction(kind.number, &action, nullptr) != 0) return false;
    taken_.push_back(taken);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  taken_signal pipe{SIGPIPE, {}};
  if (sigaction(SIGPIPE, &ignore, &pipe.before) != 0) return false;
  taken_.push_back(pipe);
  return true;
}

stop_signal::~stop_signal() {
  if (!notifier_) return;
  for (const taken_signal &taken : taken_) sigaction(taken.number, &taken.before, nullptr);
  notifier_.reset();
  close(g_pair[0]);
  close(g_pair[1]);
  g_pair[0] = g_pair[1] = -1;
}

}  // namespace platform
