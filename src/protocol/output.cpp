#include "protocol/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string>

#include "protocol/json_writer.h"

namespace sidecar {

namespace {

// macOS refuses a single write of more than INT_MAX bytes, so a huge line
// goes out in pieces (still under the lock, so still whole on the wire).
constexpr std::size_t MAX_WRITE = std::size_t{1} << 30;

// Room for a typical response or event, so that formatting one does not
// grow the line over and over.
constexpr std::size_t INITIAL_LINE_CAPACITY = 256;

// Waits until fd can take more bytes; false if even waiting fails.
bool wait_writable(int fd) {
    pollfd request{};
    request.fd = fd;
    request.events = POLLOUT;
    while (::poll(&request, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

void SharedOutput::write_line(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), std::min(bytes.size(), MAX_WRITE));
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd_)) return;
        } else {
            // A closed pipe or any other failure: the rest of the line is lost.
            return;
        }
    }
}

void write_message(SharedOutput& output, const JsonValue& message) {
    // Formatted before the lock is taken, so the lock is held only for the
    // write itself.
    std::string line;
    try {
        line.reserve(INITIAL_LINE_CAPACITY);
        write_json(line, message);
        line += '\n';
    } catch (const std::bad_alloc&) {
        // A line that cannot be formatted is dropped like one that cannot be
        // written.
        return;
    }
    output.write_line(line);
}

}  // namespace sidecar
