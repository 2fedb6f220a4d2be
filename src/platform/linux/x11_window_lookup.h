// find_app_window (platform/window_bounds.h) on Linux: where an application's
// window lies on the X display (X11 with an EWMH window manager; under
// Wayland, the XWayland display and the windows it shows).
//
// The window is the topmost one that x11_shown_windows.h takes and that
// belongs to the process, or else to its nearest ancestor (through /proc)
// that owns one: a helper process finds the window of the application that
// started it, as a process in a terminal finds the terminal's. Bounds are
// root-window pixels, frame included. None when there is no DISPLAY, no
// server that answers in time, a window manager that does not say which
// windows it manages (not EWMH), or no such window.
//
// Each call opens its own connection to $DISPLAY and closes it before it
// returns: nothing is kept between calls, and nothing is open while the
// sidecar is idle. The reading runs on a short-lived helper thread, so that
// a server that does not answer (another client holding a grab) costs at
// most X_REPLY_TIME_LIMIT. Called on the main thread; takes no lock of ours.
#pragma once

#include <chrono>

#include "platform/window_bounds.h"

namespace sidecar {

// How long one lookup waits for the X server before it gives up and answers
// none.
inline constexpr std::chrono::seconds X_REPLY_TIME_LIMIT{3};

}  // namespace sidecar
