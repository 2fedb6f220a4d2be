#include "support/wait_ready.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#endif

#include <cerrno>

namespace sidecar {

#if defined(_WIN32)

// An anonymous pipe offers no readiness wait, and a descriptor of the C
// runtime is blocking unless its pipe was set to PIPE_NOWAIT: that rare
// one is tried again after a pause.
bool wait_ready(int, Readiness) {
    Sleep(1);
    return true;
}

#else

bool wait_ready(int fd, Readiness readiness) {
    pollfd request{};
    request.fd = fd;
    request.events = readiness == Readiness::readable ? POLLIN : POLLOUT;
    while (::poll(&request, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

#endif

}  // namespace sidecar
