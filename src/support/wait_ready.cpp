#include "support/wait_ready.h"

#include <poll.h>

#include <cerrno>

namespace sidecar {

bool wait_ready(int fd, short events) {
    pollfd request{};
    request.fd = fd;
    request.events = events;
    while (::poll(&request, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace sidecar
