#include "main/line_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sidecar {

namespace {

constexpr std::size_t BUFFER_SIZE = 64 * 1024;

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
        state_ = (n == 0 || errno == EBADF) ? State::ended : State::failed;
        return false;
    }
}

bool LineReader::next_line(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
        if (begin_ == end_ && !fill()) {
            // The end of input keeps a last line without a line feed; a read
            // error drops what was read of the line.
            return any && state_ == State::ended;
        }
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const void* feed = std::memchr(start, '\n', available);
        if (!feed) {
            line.append(start, available);
            begin_ = end_;
            any = true;
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
        line.append(start, length);
        begin_ += length + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
}

}  // namespace sidecar
