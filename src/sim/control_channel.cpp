#include "sim/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "support/write_all.h"

namespace sidecar::sim {

namespace {

// A command longer than this is refused without being kept in memory.
constexpr std::size_t LONGEST_LINE = 1 << 20;

// A line of white space only, or a comment: "#" first after white space.
bool is_blank_or_comment(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

void report(const std::string& text) {
    static_cast<void>(write_all(STDERR_FILENO, "sidecar-sim: " + text + "\n"));
}

Expected<std::unique_ptr<ControlChannel>, StartFailure> ControlChannel::start(int fd, std::string name,
                                                                              Simulation simulation) {
    int wake[2];
    if (::pipe(wake) != 0)
        return unexpected(StartFailure{false, std::string("cannot make a pipe: ") + std::strerror(errno)});
    for (int end : wake) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<ControlChannel> channel(
        new ControlChannel(fd, wake[0], wake[1], std::move(name), std::move(simulation)));
    try {
        channel->thread_ = std::thread([raw = channel.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return unexpected(StartFailure{true, std::string("failed to spawn thread: ") + error.what()});
    }
    return channel;
}

ControlChannel::ControlChannel(int fd, int wake_read, int wake_write, std::string name, Simulation simulation)
    : fd_(fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      name_(std::move(name)),
      simulation_(std::move(simulation)) {}

ControlChannel::~ControlChannel() {
    stop();
    ::close(wake_read_);
    ::close(wake_write_);
}

void ControlChannel::stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void ControlChannel::run() {
    std::string pending;
    bool discarding = false;  // inside a line that was too long
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    char buffer[4096];
    while (true) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            report(name_ + ": cannot wait for commands: " + std::strerror(errno));
            break;
        }
        if (watched[1].revents != 0) break;
        if (watched[0].revents == 0) continue;

        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (n < 0) report(name_ + ": cannot read commands: " + std::strerror(errno));
            // The last line may lack its line feed.
            if (!discarding && !pending.empty()) run_line(pending);
            pending.clear();
            watched[0].fd = -1;  // from now on only stop is awaited
            continue;
        }
        std::string_view data(buffer, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::string_view piece = data.substr(0, end);
            if (!discarding) pending.append(piece);
            if (!discarding && pending.size() > LONGEST_LINE) {
                report(name_ + ":" + std::to_string(line_number_ + 1) + ": the line is longer than " +
                       std::to_string(LONGEST_LINE) + " bytes (command skipped)");
                pending.clear();
                discarding = true;
            }
            if (end == std::string_view::npos) break;
            if (discarding) {
                ++line_number_;
                discarding = false;
            } else {
                run_line(pending);
                pending.clear();
            }
            data.remove_prefix(end + 1);
        }
    }
    ::close(fd_);
}

void ControlChannel::run_line(std::string_view line) {
    ++line_number_;
    if (is_blank_or_comment(line)) return;
    if (auto error = simulation_.run_command_line(line)) {
        const TextPosition position = text_position(line, error->offset);
        report(name_ + ":" + std::to_string(line_number_) + ":" + std::to_string(position.column) + ": " +
               error->text + " (command skipped)");
    }
}

}  // namespace sidecar::sim
