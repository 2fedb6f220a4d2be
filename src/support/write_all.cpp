#include "support/write_all.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

#include "support/wait_ready.h"

namespace sidecar {

namespace {

// macOS refuses a single write of more than INT_MAX bytes, so a huge run
// goes out in pieces.
constexpr std::size_t MAX_WRITE = std::size_t{1} << 30;

}  // namespace

std::size_t write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
#if defined(_WIN32)
        const int written = ::_write(fd, bytes.data() + done,
                                     static_cast<unsigned>(std::min(bytes.size() - done, MAX_WRITE)));
#else
        const ssize_t written = ::write(fd, bytes.data() + done, std::min(bytes.size() - done, MAX_WRITE));
#endif
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, Readiness::writable)) break;
        } else {
            break;
        }
    }
    return done;
}

}  // namespace sidecar
