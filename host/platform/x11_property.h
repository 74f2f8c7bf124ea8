// Reading a window's property, as the window manager's protocols (EWMH,
// ICCCM) store their state on windows.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace platform {

// The property's items of "format" bits, with their count in *items;
// empty when it is missing or of another type. Xlib hands 32-bit items as
// longs.
std::vector<unsigned char> read_property(Display *display, Window window, Atom property, Atom type, int format,
                                         unsigned long *items);

}  // namespace platform
