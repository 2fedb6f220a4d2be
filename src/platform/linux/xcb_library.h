// libxcb and its X-Resource part (libxcb-res), loaded on first use rather
// than linked, so that the sidecar starts where they are not installed and
// a session that never asks for a window does not load them. Without
// libxcb, app.window finds no window; without libxcb-res alone, windows are
// known by their own _NET_WM_PID, as on a server without the extension.
//
// xcb_library.cpp defines every libxcb and libxcb-res entry point the
// product calls, with the header's own prototype, each handing on to the
// library's function, looked up once when the library is loaded. The
// product links without -lxcb and -lxcb-res: an entry point not defined
// there fails the link. The one variable of theirs the product uses,
// libxcb-res's extension record xcb_res_id, is reached through
// x_resource_extension().
//
// Threads: any. The product makes an xcb_* call only after
// xcb_library_loaded() has answered true, and an xcb_res_* call only after
// x_resource_extension() has answered with a record; a call into a library
// that cannot be loaded stops the process.
#pragma once

#include <xcb/xcb.h>

namespace sidecar {

inline constexpr const char* XCB_SONAME = "libxcb.so.1";
inline constexpr const char* XCB_RES_SONAME = "libxcb-res.so.0";

// Loads libxcb on the first call; true when it and every entry point the
// product calls are there. Later calls answer the same. Each call also
// loads libxcb-res if it is not yet, so that a caller who asks before
// connecting has it loaded while a descriptor is still free for it.
bool xcb_library_loaded();

// libxcb-res's record of the X-Resource extension (its xcb_res_id), for
// xcb_get_extension_data and xcb_prefetch_extension_data; loads libxcb-res
// on the first call. Null when it or libxcb is missing.
xcb_extension_t* x_resource_extension();

}  // namespace sidecar
