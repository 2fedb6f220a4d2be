// wait_ready: blocks until a descriptor can be read or written, for the
// loops that meet a non-blocking descriptor a host handed over.
#pragma once

namespace sidecar {

enum class Readiness { readable, writable };

// Waits until fd is ready for what is asked, or has hung up or failed,
// retrying when a signal interrupts; false if even waiting fails.
bool wait_ready(int fd, Readiness readiness);

}  // namespace sidecar
