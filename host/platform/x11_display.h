// Connections to the X display, and the display's end under a running
// program (the desktop session ended, the server killed). Xlib ends the
// program (exit) from inside the call that finds its connection broken;
// connections opened here fail that call instead and report the break
// through one handler, so that the program can stop in order.
#pragma once

#include <functional>
#include <string>
#include <utility>

struct _XDisplay;
struct xcb_connection_t;

namespace platform {

// A connection to $DISPLAY whose break is reported, not ended on; nullptr
// without a display. Closed with XCloseDisplay.
_XDisplay *open_x11_display();
// The same for a connection opened elsewhere (the toolkit's own).
void report_x11_break(_XDisplay *display);

// Called on the thread whose Xlib call found a connection broken (once a
// connection), in place of Xlib's own handler, which ends the program.
// Replaces the toolkit's handler too: set it after the toolkit connected.
void on_x11_break(std::function<void()> handler);

// Whether an xcb connection (the toolkit's) has broken.
bool xcb_connection_broken(xcb_connection_t *connection);

// What the X server of the display named does with a client's first bytes
// now, within half a second: answers them (a server that refuses the
// client, its client table full or the client not allowed, answers all the
// same); takes the connection, or keeps it waiting, and says nothing (a
// server stopped or hung); or cannot be reached or drops the connection
// unanswered (a server being killed does).
enum class display_answer { answers, silent, unreached };
display_answer x11_display_answer(const std::string &name);
// Whether it lives: it answers, or is silent.
bool x11_display_reachable(const std::string &name);

// Whether a display has gone, the end of its desktop session: its server
// cannot be reached on kDisplayGoneTries tries in a row, kDisplayTryGapMs
// apart. A connection that broke or a client refused is not its end.
// Silent on kDisplaySilentTries tries in a row, it takes no program's
// windows while it stays so.
constexpr int kDisplayGoneTries = 5;
constexpr int kDisplaySilentTries = 5;
constexpr int kDisplayTryGapMs = 500;

class x11_display_end_test {
 public:
  enum class verdict { lives, gone, silent, try_again };
  explicit x11_display_end_test(std::string name) : name_(std::move(name)) {}
  // One try; after try_again, the next comes kDisplayTryGapMs later. Once
  // silent, each further silent try says so at once.
  verdict try_once();

 private:
  std::string name_;
  int unreached_ = 0;
  int silent_ = 0;
};

// The tries in a row, waiting between them: for a thread that may wait.
bool x11_display_gone(const std::string &name);

}  // namespace platform
