#include "host/platform/x11_display.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <chrono>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

std::function<void()> g_break_handler;

int report_break(Display *) {
  if (g_break_handler) g_break_handler();
  return 0;
}

// After the handler Xlib calls the connection's exit handler; this one
// lets the call that found the break fail, and every later call on the
// connection return at once.
void go_on(Display *, void *) {}

// A client's first bytes: little-endian, protocol 11.0, no authorisation.
// Any live server answers them, if only to refuse the client (its client
// table full, the client not allowed).
constexpr unsigned char kSetupRequest[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// How long a connection and then the answer may take. A server that is
// being killed still takes connections for a moment, then drops them
// unanswered; one that takes a connection and is silent meanwhile lives
// (stopped, or busy).
constexpr int kAnswerWaitMs = 500;

enum class wait_outcome { ready, silent, failed };

wait_outcome wait_for(int fd, short events) {
  pollfd wait{fd, events, 0};
  const int ready = poll(&wait, 1, kAnswerWaitMs);
  if (ready == 0) return wait_outcome::silent;
  return ready == 1 && (wait.revents & events) != 0 ? wait_outcome::ready : wait_outcome::failed;
}

// Of two ways to one server, the one that tells the most.
display_answer better(display_answer a, display_answer b) { return a < b ? a : b; }

display_answer server_answer(int family, const sockaddr *address, socklen_t length) {
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Out of descriptors: nothing is known of the server, which is not taken for gone or silent.
  if (fd < 0) return display_answer::answers;
  bool connected = connect(fd, address, length) == 0;
  // A full backlog: the server listens and takes nobody in.
  display_answer answer = !connected && errno == EAGAIN ? display_answer::silent : display_answer::unreached;
  if (!connected && errno == EINPROGRESS) {
    switch (wait_for(fd, POLLOUT)) {
      case wait_outcome::ready: {
        int error = 0;
        socklen_t size = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        break;
      }
      case wait_outcome::silent:
      case wait_outcome::failed:
        break;
    }
  }
  if (connected && send(fd, kSetupRequest, sizeof kSetupRequest, MSG_NOSIGNAL) == sizeof kSetupRequest) {
    switch (wait_for(fd, POLLIN)) {
      case wait_outcome::ready: {
        unsigned char status = 0;
        answer = recv(fd, &status, 1, 0) == 1 ? display_answer::answers : display_answer::unreached;
        break;
      }
      case wait_outcome::silent:
        answer = display_answer::silent;
        break;
      case wait_outcome::failed:
        break;
    }
  }
  close(fd);
  return answer;
}

display_answer local_server_answer(const std::string &path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // the abstract name begins with a NUL
  if (path.size() + offset >= sizeof address.sun_path) return display_answer::unreached;
  path.copy(address.sun_path + offset, path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return server_answer(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), length);
}

display_answer network_server_answer(const std::string &host, int display) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  constexpr int kFirstX11Port = 6000;
  if (getaddrinfo(host.c_str(), std::to_string(kFirstX11Port + display).c_str(), &hints, &found) != 0) {
    return display_answer::unreached;
  }
  display_answer answer = display_answer::unreached;
  for (const addrinfo *at = found; at != nullptr && answer != display_answer::answers; at = at->ai_next) {
    answer = better(answer, server_answer(at->ai_family, at->ai_addr, at->ai_addrlen));
  }
  freeaddrinfo(found);
  return answer;
}

}  // namespace

_XDisplay *open_x11_display() {
  Display *display = XOpenDisplay(nullptr);
  report_x11_break(display);
  return display;
}

void report_x11_break(_XDisplay *display) {
  if (display != nullptr) XSetIOErrorExitHandler(display, go_on, nullptr);
}

void on_x11_break(std::function<void()> handler) {
  g_break_handler = std::move(handler);
  XSetIOErrorHandler(report_break);
}

bool xcb_connection_broken(xcb_connection_t *connection) {
  return connection != nullptr && xcb_connection_has_error(connection) != 0;
}

// Where xcb connects to: a local server's abstract and file sockets, a
// socket path named in full, or a server on another machine.
display_answer x11_display_answer(const std::string &name) {
  char *host = nullptr;
  int display = 0;
  if (name.empty() || xcb_parse_display(name.c_str(), &host, &display, nullptr) == 0) {
    return display_answer::unreached;
  }
  const std::string host_name = host;
  std::free(host);
  if (host_name.starts_with('/')) return local_server_answer(host_name, false);
  if (host_name.empty() || host_name == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    const display_answer abstract = local_server_answer(path, true);
    return abstract == display_answer::answers ? abstract : better(abstract, local_server_answer(path, false));
  }
  return network_server_answer(host_name, display);
}

bool x11_display_reachable(const std::string &name) {
  return x11_display_answer(name) != display_answer::unreached;
}

x11_display_end_test::verdict x11_display_end_test::try_once() {
  switch (x11_display_answer(name_)) {
    case display_answer::answers:
      unreached_ = silent_ = 0;
      return verdict::lives;
    case display_answer::silent:
      unreached_ = 0;
      return ++silent_ >= kDisplaySilentTries ? verdict::silent : verdict::try_again;
    case display_answer::unreached:
      silent_ = 0;
      return ++unreached_ >= kDisplayGoneTries ? verdict::gone : verdict::try_again;
  }
  return verdict::try_again;
}

bool x11_display_gone(const std::string &name) {
  for (int unreached = 1;; ++unreached) {
    if (x11_display_reachable(name)) return false;
    if (unreached >= kDisplayGoneTries) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDisplayTryGapMs));
  }
}

}  // namespace platform
