// The sidecar: answers JSON requests on standard input, one per line, with
// JSON lines on standard output, until standard input ends.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#else
#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <csignal>
#endif

#include <cerrno>
#include <cstdlib>

#include "main/request_loop.h"

namespace {

#if defined(_WIN32)

constexpr int INPUT_FD = 0;
constexpr int OUTPUT_FD = 1;

// A program started without one of its standard handles (a windowed
// program, as the sidecar is, gets none from a console) finds no
// descriptor behind it; the null device takes its place, so that the files
// we open never do.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) >= 0) continue;
        const int opened = _open("NUL", _O_RDWR | _O_BINARY);
        if (opened < 0) std::abort();
        if (opened != fd) {
            if (_dup2(opened, fd) != 0) std::abort();
            _close(opened);
        }
    }
}

// The C runtime opens the standard descriptors in text mode, which writes a
// CR before every LF and takes a Ctrl-Z byte for the end of input: the
// protocol's bytes must pass untouched both ways. (A CR LF read still ends
// a line: the line reader drops the CR.)
void use_binary_standard_streams() {
    _setmode(INPUT_FD, _O_BINARY);
    _setmode(OUTPUT_FD, _O_BINARY);
}

#else

constexpr int INPUT_FD = STDIN_FILENO;
constexpr int OUTPUT_FD = STDOUT_FILENO;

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

#endif

}  // namespace

int main() {
    ensure_standard_descriptors();
#if defined(_WIN32)
    // Windows has no SIGPIPE: a write to a pipe the host closed fails, and
    // the failure is ignored like any other.
    use_binary_standard_streams();
#else
    return_large_blocks_when_freed();
    // A host that stops reading must make our writes fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    sidecar::run_request_loop(INPUT_FD, OUTPUT_FD);
    return 0;
}
