// The sidecar: answers JSON requests on standard input, one per line, with
// JSON lines on standard output, until standard input ends.

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "main/request_loop.h"

namespace {

// Descriptors 0 to 2 must be open, or the files we open could take their
// place and receive output meant for them.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) != fd) std::abort();
    }
}

// glibc raises its threshold for giving a large block a mapping of its own
// each time such a block is freed; after that, the buffers of one long
// request are carved from the heap and stay resident when freed, for the
// rest of the session. Held at its initial value, every large block goes
// back to the system as soon as it is freed. (On macOS they always do.)
void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

int main() {
    ensure_standard_descriptors();
    return_large_blocks_when_freed();
    // A host that stops reading must make our writes fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    sidecar::run_request_loop(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
