#include "platform/linux/xcb_reply_waiter.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>

namespace sidecar {

namespace {

// Milliseconds until `deadline`, rounded up, for poll(); 0 once it passed.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

void* XcbReplyWaiter::take_reply(unsigned int sequence) {
    if (failed_) return nullptr;
    // Sends what is still buffered; costs nothing when all went out already.
    if (xcb_flush(connection_) <= 0) {
        failed_ = true;
        return nullptr;
    }
    while (true) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Reads what the socket holds without blocking, then looks for the reply.
        const int ready = xcb_poll_for_reply(connection_, sequence, &reply, &error);
        const XcbReply<xcb_generic_error_t> owned_error(error);
        if (xcb_connection_has_error(connection_) != 0) {
            std::free(reply);
            failed_ = true;
            return nullptr;
        }
        if (ready != 0) return reply;  // null with an X error

        const int wait = milliseconds_until(deadline_);
        if (wait == 0) {
            failed_ = true;
            return nullptr;
        }
        pollfd socket = {xcb_get_file_descriptor(connection_), POLLIN, 0};
        if (::poll(&socket, 1, wait) < 0 && errno != EINTR) {
            failed_ = true;
            return nullptr;
        }
    }
}

}  // namespace sidecar
