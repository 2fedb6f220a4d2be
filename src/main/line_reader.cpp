#include "main/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace sidecar {

namespace {

constexpr std::size_t BUFFER_SIZE = 64 * 1024;

// Waits until fd has something to read (or has ended); false if even
// waiting fails.
bool wait_readable(int fd) {
    pollfd request{};
    request.fd = fd;
    request.events = POLLIN;
    while (::poll(&request, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(BUFFER_SIZE) {}

bool LineReader::fill() {
    if (state_ != State::reading) return false;
    while (true) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // A host may hand over a non-blocking descriptor: a pause in its
        // writing is no end.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_readable(fd_)) continue;
            state_ = State::failed;
            return false;
        }
        state_ = (n == 0 || errno == EBADF) ? State::ended : State::failed;
        return false;
    }
}

bool LineReader::skip_rest_of_line() {
    while (true) {
        if (begin_ == end_ && !fill()) return false;
        const void* feed = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
        if (feed) {
            begin_ = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.data()) + 1;
            return true;
        }
        begin_ = end_;
    }
}

bool LineReader::has_buffered_line() const {
    return std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

LineStatus LineReader::next_line(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
        if (begin_ == end_ && !fill()) {
            // The end of input keeps a last line without a line feed; a read
            // error drops what was read of the line.
            return any && state_ == State::ended ? LineStatus::line : LineStatus::ended;
        }
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const void* feed = std::memchr(start, '\n', available);
        const std::size_t length =
            feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : available;
        try {
            line.append(start, length);
        } catch (const std::bad_alloc&) {
            // Only this line is lost; its memory goes back at once, and the
            // reader stays at a line's start. A last line cut off by the end
            // of input is lost all the same; after a read error nothing is.
            std::string().swap(line);
            return skip_rest_of_line() || state_ == State::ended ? LineStatus::lost : LineStatus::ended;
        }
        any = true;
        if (!feed) {
            begin_ = end_;
            continue;
        }
        begin_ += length + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineStatus::line;
    }
}

}  // namespace sidecar
