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

bool server_answers(int family, const sockaddr *address, socklen_t length) {
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Out of descriptors: nothing is known of the server, which is not taken for gone.
  if (fd < 0) return true;
  bool connected = connect(fd, address, length) == 0;
  // A full backlog: the server listens, busy.
  bool answered = !connected && errno == EAGAIN;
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
        answered = recv(fd, &status, 1, 0) == 1;
        break;
      }
      case wait_outcome::silent:
        answered = true;
        break;
      case wait_outcome::failed:
        break;
    }
  }
  close(fd);
  return answered;
}

bool local_server_answers(const std::string &path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // the abstract name begins with a NUL
  if (path.size() + offset >= sizeof address.sun_path) return false;
  path.copy(address.sun_path + offset, path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return server_answers(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), length);
}

bool network_server_answers(const std::string &host, int display) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  constexpr int kFirstX11Port = 6000;
  if (getaddrinfo(host.c_str(), std::to_string(kFirstX11Port + display).c_str(), &hints, &found) != 0) return false;
  bool answered = false;
  for (const addrinfo *at = found; at != nullptr && !answered; at = at->ai_next) {
    answered = server_answers(at->ai_family, at->ai_addr, at->ai_addrlen);
  }
  freeaddrinfo(found);
  return answered;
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
bool x11_display_reachable(const std::string &name) {
  char *host = nullptr;
  int display = 0;
  if (name.empty() || xcb_parse_display(name.c_str(), &host, &display, nullptr) == 0) return false;
  const std::string host_name = host;
  std::free(host);
  if (host_name.starts_with('/')) return local_server_answers(host_name, false);
  if (host_name.empty() || host_name == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    return local_server_answers(path, true) || local_server_answers(path, false);
  }
  return network_server_answers(host_name, display);
}

x11_display_end_test::verdict x11_display_end_test::try_once() {
  if (x11_display_reachable(name_)) {
    unreached_ = 0;
    return verdict::lives;
  }
  return ++unreached_ >= kDisplayGoneTries ? verdict::gone : verdict::try_again;
}

bool x11_display_gone(const std::string &name) {
  x11_display_end_test test(name);
  for (;;) {
    switch (test.try_once()) {
      case x11_display_end_test::verdict::lives:
        return false;
      case x11_display_end_test::verdict::gone:
        return true;
      case x11_display_end_test::verdict::try_again:
        std::this_thread::sleep_for(std::chrono::milliseconds(kDisplayTryGapMs));
        break;
    }
  }
}

}  // namespace platform
