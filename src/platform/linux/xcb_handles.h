// Owning handles for what libxcb hands out: the connection, and the replies
// and errors that the caller must free. Each is released exactly once, by the
// handle's destructor. A handle is used by one thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace sidecar {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// xcb_connect returns a connection object even when it fails; that one must
// be released too, so the handle owns whatever came back.
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct XcbFree {
    void operator()(void* reply) const { std::free(reply); }
};

// A reply or an error event: malloc'd by libxcb, freed by us.
template <class Reply>
using XcbReply = std::unique_ptr<Reply, XcbFree>;

}  // namespace sidecar
