// The application windows a user sees on an X display, read in a fixed
// number of round trips (atoms; the root; the manager's check window;
// everything about every window at once; and, only for clients nested deeper
// than one level in their frames, one more for each level).
//
// Under a live EWMH window manager (the window that _NET_SUPPORTING_WM_CHECK
// on the root names exists and names itself), a window is a candidate when
// the manager lists it in _NET_CLIENT_LIST_STACKING or _NET_CLIENT_LIST, and
// the windows are ordered by where the X server stacks their frames (the
// root's children, which the server keeps in order), since some managers
// (fluxbox) leave their stacking list in the order the windows came. With no
// window manager at all (none has redirected the root), the candidates are
// the root's children, as the server stacks them, and what a manager would
// have said (its frame extents, its states) is left over from one that died
// and is not read. With a manager that is not EWMH, or does not say so, no
// window is taken: which windows are clients, and what frame is drawn around
// them, cannot be known.
//
// A candidate is taken when it is normal (its first known
// _NET_WM_WINDOW_TYPE is normal, or it has no known type and no
// WM_TRANSIENT_FOR), viewable, drawn (not input-only, not override-redirect),
// under a manager neither _NET_WM_STATE_HIDDEN nor _NET_WM_STATE_SHADED (a
// shaded window shows only its title bar, lower than MIN_WINDOW_SIDE), its
// owning process is known, and its bounds measure at least MIN_WINDOW_SIDE on
// each side. The owner is the pid the X server has for the connection that
// made the window (X-Resource, from the kernel's socket credentials); where
// the server gives none (a client over TCP, a server without the extension),
// the window's _NET_WM_PID, unless its WM_CLIENT_MACHINE names another
// machine.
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
    // by the frame the manager draws around it (without a manager, by the
    // window's own border), in root pixels.
    WindowBounds bounds;
};

// The taken windows of screen `root`, topmost first; none when the server
// did not answer in time or the connection broke. `host_name` is this
// machine's name, against which WM_CLIENT_MACHINE is compared.
std::optional<std::vector<ShownWindow>> shown_windows(xcb_connection_t* connection, xcb_window_t root,
                                                      const std::string& host_name, XcbReplyWaiter& waiter);

}  // namespace sidecar
