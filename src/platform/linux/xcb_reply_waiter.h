// Collects replies from an X server without waiting past a deadline, so that
// a stalled or grabbed server costs the caller a bounded time, not a hang.
//
// Send every request first, then collect: taking a reply sends whatever is
// still buffered and reads whatever has arrived. The waiter borrows the connection; it and the
// connection belong to the calling thread.
#pragma once

#include <xcb/xcb.h>

#include <chrono>

#include "platform/linux/xcb_handles.h"

namespace sidecar {

class XcbReplyWaiter {
public:
    XcbReplyWaiter(xcb_connection_t* connection, std::chrono::steady_clock::time_point deadline)
        : connection_(connection), deadline_(deadline) {}

    // The reply to the request with this cookie; none when the server
    // answered with an error (a window that went away, say), when the
    // connection broke, or when the deadline passed.
    template <class Reply, class Cookie>
    XcbReply<Reply> take(Cookie cookie) {
        return XcbReply<Reply>(static_cast<Reply*>(take_reply(cookie.sequence)));
    }

    // Whether a reply could not be had for a reason other than an X error
    // (the connection broke or the deadline passed); the answers collected
    // so far are then incomplete.
    bool failed() const { return failed_; }

private:
    void* take_reply(unsigned int sequence);

    xcb_connection_t* connection_;
    std::chrono::steady_clock::time_point deadline_;
    bool failed_ = false;
};

}  // namespace sidecar
