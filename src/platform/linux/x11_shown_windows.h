// The application windows a user sees on an X display with an EWMH window
// manager, read from the manager's stacking list in a fixed number of round
// trips (atoms; the list; everything about every window at once).
//
// A window is taken when the manager lists it in _NET_CLIENT_LIST_STACKING,
// it is normal (its first known _NET_WM_WINDOW_TYPE is normal, or it has no
// known type and no WM_TRANSIENT_FOR), viewable, not _NET_WM_STATE_HIDDEN,
// its owning process is known, and its bounds measure at least
// MIN_WINDOW_SIDE on each side. The owner is the pid the X server has for
// the connection that made the window (X-Resource, from the kernel's socket
// credentials); where the server gives none (a client over TCP, a server
// without the extension), the window's _NET_WM_PID, unless its
// WM_CLIENT_MACHINE names another machine.
//
// Borrows the connection; the caller's thread only.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/xcb_reply_waiter.h"
#include "platform/window_bounds.h"

namespace sidecar {

struct ShownWindow {
    pid_t owner = 0;
    // As the user sees it: the client area's place on the root window grown
    // by the frame the manager draws around it, in root pixels.
    WindowBounds bounds;
};

// The taken windows of screen `root`, topmost first; none when the server
// did not answer in time or the connection broke. `host_name` is this
// machine's name, against which WM_CLIENT_MACHINE is compared.
std::optional<std::vector<ShownWindow>> shown_windows(xcb_connection_t* connection, xcb_window_t root,
                                                      const std::string& host_name, XcbReplyWaiter& waiter);

}  // namespace sidecar
