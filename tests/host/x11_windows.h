// Another program's windows on the tests' private X server, seen as the
// window manager sees them, and closed the ways an operator closes them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace hosttest {

struct x_window {
  unsigned long id = 0;
  std::string title;
};

// The top-level windows the window manager holds now (mapped ones) for the
// process "pid", oldest first.
std::vector<x_window> managed_windows(pid_t pid);
// The one of them whose title begins with "title" (the application's name
// may follow it); id 0 when none does.
x_window managed_window(pid_t pid, const std::string &title);

// The frame the window manager puts around a top-level window (its
// _NET_FRAME_EXTENTS): all 0 until it has framed the window.
struct frame_extents {
  int left = 0, right = 0, top = 0, bottom = 0;
};
frame_extents frame_of(unsigned long window);

// The title bar's close box: WM_DELETE_WINDOW to the window, as the window
// manager sends it.
void close_box(unsigned long window);
// Alt+F4 on the keyboard: the window manager closes the focused window.
void press_alt_f4();

}  // namespace hosttest
