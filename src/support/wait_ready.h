// wait_ready: blocks until a descriptor can be read or written, for the
// loops that meet a non-blocking descriptor a host handed over.
#pragma once

namespace sidecar {

// Waits until fd is ready for events (POLLIN or POLLOUT), or has hung up or
// failed, retrying when a signal interrupts; false if even waiting fails.
bool wait_ready(int fd, short events);

}  // namespace sidecar
