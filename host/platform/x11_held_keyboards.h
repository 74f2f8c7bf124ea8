// The keyboards a program holds off the desktop: grabbing a keyboard
// device floats it off its master keyboard, so that no window gets its
// keys but the grab's. A stopped or hung program keeps its grabs (the X
// server lets go only of a connection that closes), so the grabbing program
// lists them on a property of the root window, and another program of the
// session (the watchdog) can attach them to their masters again: the
// desktop has its keys back while the grab still stands.
#pragma once

#include <string>
#include <vector>

struct _XDisplay;

namespace platform {

struct held_keyboard {
  int device = 0;
  int master = 0;  // the master keyboard it was attached to when taken
  bool operator==(const held_keyboard &) const = default;
};

// Lists "keyboards" as held by this program; none removes the list.
void publish_held_keyboards(_XDisplay *display, const std::vector<held_keyboard> &keyboards);

// On the display named: attaches each listed keyboard that is still
// floating to its master (or, when that has gone, to the first master
// keyboard). The devices given back; none when the display does not
// answer at once or nothing was held.
std::vector<int> give_back_held_keyboards(const std::string &display_name);

}  // namespace platform
