// The sidecar: answers JSON requests on standard input, one per line, with
// JSON lines on standard output, until standard input ends.

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

int main() {
    ensure_standard_descriptors();
    // A host that stops reading must make our writes fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    sidecar::run_request_loop(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
