// A top-level window that a window manager dropped: a manager that still
// had a window's earlier map request, and its hide, when the next map
// request came may drop that one as well. X then keeps the window unmapped
// while the toolkit counts it as shown. Asked for again, it comes up.
#pragma once

struct _XDisplay;

namespace platform {

// Whether a window manager has taken the top-level window in: it has put
// its WM_STATE on it (also on an iconified window).
bool has_wm_state(_XDisplay *display, unsigned long window);

// When the window is unmapped and no window manager has taken it in (it
// has no WM_STATE), asks again for it to be mapped. True when asked; false
// for a window that is mapped, managed (also iconified) or gone, or
// without a display.
bool map_if_unmanaged(unsigned long window);

}  // namespace platform
