#include "main/line_reader.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "support/wait_ready.h"

namespace sidecar {

namespace {

// What one read may fill, and what the buffer shrinks back to.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;

// A buffer a line made larger than this is let go once the line is done
// with, so that one long line does not hold its memory for the rest of the
// session; up to this, it is kept and reused.
constexpr std::size_t KEPT_CAPACITY = 1 << 20;

// What one read may take: no more than is kept. A read from a regular file
// takes all it is asked for, and once a long line has made the buffer large,
// filling all of it would read megabytes of the lines after the line; the
// long buffer could not go while they wait in it, nor would its pages that
// the line did not need stay untouched. Reading at most this much, what
// comes after a line always fits in a kept buffer, as through a pipe.
constexpr std::size_t LARGEST_READ = KEPT_CAPACITY;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {}

const char* LineReader::find_line_feed() {
    if (scanned_ == end_) return nullptr;
    const char* data = buffer_.get();
    const void* feed = std::memchr(data + scanned_, '\n', end_ - scanned_);
    if (!feed) {
        scanned_ = end_;
        return nullptr;
    }
    scanned_ = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
    return static_cast<const char*>(feed);
}

bool LineReader::reallocate(std::size_t capacity) {
    const std::size_t unread = end_ - begin_;
    capacity = std::max(capacity, unread);
    if (begin_ == 0 && buffer_) {
        // In place: realloc keeps the bytes, and moves a large block by
        // remapping its pages.
        char* grown = static_cast<char*>(std::realloc(buffer_.get(), capacity));
        if (!grown) return false;
        static_cast<void>(buffer_.release());
        buffer_.reset(grown);
    } else {
        std::unique_ptr<char, Free> fresh(static_cast<char*>(std::malloc(capacity)));
        if (!fresh) return false;
        if (unread > 0) std::memcpy(fresh.get(), buffer_.get() + begin_, unread);
        buffer_ = std::move(fresh);
        scanned_ -= begin_;
        end_ = unread;
        begin_ = 0;
    }
    capacity_ = capacity;
    return true;
}

bool LineReader::make_room() {
    // Every byte read is done with: the next read may fill the whole buffer.
    if (begin_ == end_) begin_ = scanned_ = end_ = 0;
    if (end_ < capacity_) return true;
    if (begin_ > 0) {
        // The lines before the unfinished one are done with: it moves to
        // the front. Each line moves at most once, so this stays linear.
        const std::size_t unread = end_ - begin_;
        std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
        scanned_ -= begin_;
        end_ = unread;
        begin_ = 0;
        if (end_ < capacity_) return true;
    }
    if (capacity_ > std::numeric_limits<std::size_t>::max() / 2) return false;
    return reallocate(capacity_ == 0 ? BUFFER_SIZE : 2 * capacity_);
}

void LineReader::release_long_line() {
    // What was read after the line came in one read, so it fits in what is
    // kept: it moves once, into a buffer no larger than it needs, and the
    // next call finds nothing to do.
    if (capacity_ <= KEPT_CAPACITY) return;
    // Nothing is lost if even the smaller buffer cannot be had: the large
    // one stays a while longer.
    static_cast<void>(reallocate(BUFFER_SIZE));
}

std::size_t LineReader::read_into(char* into, std::size_t room) {
    if (state_ != State::reading) return 0;
    while (true) {
#if defined(_WIN32)
        const int n = ::_read(fd_, into, static_cast<unsigned>(std::min(room, LARGEST_READ)));
#else
        const ssize_t n = ::read(fd_, into, std::min(room, LARGEST_READ));
#endif
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        // A host may hand over a non-blocking descriptor: a pause in its
        // writing is no end.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready(fd_, Readiness::readable)) continue;
            state_ = State::failed;
            return 0;
        }
        state_ = (n == 0 || errno == EBADF) ? State::ended : State::failed;
        return 0;
    }
}

bool LineReader::fill() {
    const std::size_t n = read_into(buffer_.get() + end_, capacity_ - end_);
    end_ += n;
    return n > 0;
}

LineStatus LineReader::skip_unbuffered_line() {
    char byte = 0;
    bool any = false;
    while (read_into(&byte, 1) == 1) {
        any = true;
        if (byte == '\n') return LineStatus::lost;
    }
    return any && state_ == State::ended ? LineStatus::lost : LineStatus::ended;
}

bool LineReader::skip_rest_of_line() {
    while (true) {
        if (const char* feed = find_line_feed()) {
            begin_ = static_cast<std::size_t>(feed - buffer_.get()) + 1;
            scanned_ = begin_;
            return true;
        }
        begin_ = scanned_ = end_ = 0;
        if (!fill()) return false;
    }
}

bool LineReader::has_buffered_line() {
    return find_line_feed() != nullptr;
}

LineStatus LineReader::next_line(std::string_view& line) {
    line = {};
    while (true) {
        if (const char* feed = find_line_feed()) {
            const char* start = buffer_.get() + begin_;
            std::size_t length = static_cast<std::size_t>(feed - start);
            begin_ += length + 1;
            scanned_ = begin_;
            if (length > 0 && start[length - 1] == '\r') --length;
            line = std::string_view(start, length);
            return LineStatus::line;
        }
        if (state_ == State::reading && !make_room()) {
            // Only this line is lost; its memory goes back at once, and the
            // reader stays at a line's start, to try again with the next
            // line (even when not one buffer could be had). A last line cut
            // off by the end of input is lost all the same; after a read
            // error nothing is.
            begin_ = scanned_ = end_ = 0;
            if (capacity_ == 0) return skip_unbuffered_line();
            release_long_line();
            return skip_rest_of_line() || state_ == State::ended ? LineStatus::lost : LineStatus::ended;
        }
        if (!fill()) {
            // The end of input keeps a last line without a line feed; a read
            // error drops what was read of the line.
            if (begin_ == end_ || state_ != State::ended) return LineStatus::ended;
            line = std::string_view(buffer_.get() + begin_, end_ - begin_);
            begin_ = scanned_ = end_;
            return LineStatus::line;
        }
    }
}

}  // namespace sidecar
