// A pipe that stands in for the sidecar's standard output in tests: the
// code under test writes into write_fd(), the test reads whole lines back,
// waiting with a bound, or all that is left once every writer is done.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sidecar::test_support {

class OutputPipe {
public:
    OutputPipe() {
        int fds[2] = {-1, -1};
        if (pipe(fds) == 0) {
            read_fd_ = fds[0];
            write_fd_ = fds[1];
        }
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;
    ~OutputPipe() {
        close_write_end();
        if (read_fd_ >= 0) close(read_fd_);
    }

    bool ok() const { return read_fd_ >= 0; }
    int write_fd() const { return write_fd_; }
    int read_fd() const { return read_fd_; }

    // Once nothing writes any more: the end of the pipe becomes visible.
    void close_write_end() {
        if (write_fd_ >= 0) close(write_fd_);
        write_fd_ = -1;
    }

    // The next whole line (without its line feed), or none if none came
    // within the bound or the pipe ended.
    std::optional<std::string> next_line(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto line = take_line()) return line;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    // Lines already written, without waiting for more.
    std::vector<std::string> lines_so_far() {
        while (read_some(0)) {
        }
        return take_all_lines();
    }

    // Closes the write end and returns every line still to come. Call only
    // once every other writer has stopped writing.
    std::vector<std::string> rest() {
        close_write_end();
        while (read_some(-1)) {
        }
        return take_all_lines();
    }

    // Bytes after the last line feed: a line that was cut off.
    const std::string& partial() const { return buffer_; }

private:
    // Reads once if something arrives within timeout_ms (-1: no limit);
    // false on timeout or end of pipe.
    bool read_some(int timeout_ms) {
        pollfd request{read_fd_, POLLIN, 0};
        const int ready = poll(&request, 1, timeout_ms);
        if (ready <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(read_fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<std::string> take_line() {
        const std::size_t end = buffer_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

    std::vector<std::string> take_all_lines() {
        std::vector<std::string> lines;
        while (auto line = take_line()) lines.push_back(std::move(*line));
        return lines;
    }

    int read_fd_ = -1;
    int write_fd_ = -1;
    std::string buffer_;
};

}  // namespace sidecar::test_support
