/*
 * Starts a program with posix_spawnp, exchanges lines with it over pipes and ends it with a
 * signal, turning to SIGKILL if it lingers. The constructor sets up environment, arguments and
 * descriptors; write_line and next_line then use input_ and output_, which are set to -1 once
 * closed. wait_exit and stop keep the raw wait status in status_, so a child that has been reaped
 * is not signalled or waited for again.
 */
#include "linux/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace sidecar::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
    // A child that could not start, or has died, must fail a write, not end
    // the test program.
    signal(SIGPIPE, SIG_IGN);
    // Keyed by name, so an entry from the options replaces the inherited one instead of standing
    // beside it.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto& [name, value] : options.environment) environment[name] = value;
    std::vector<std::string> env_texts;
    for (auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
    // These pointers lead into env_texts, which must be complete by now: a later push_back could
    // move the strings.
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    if (options.pipes) {
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        // The child must not inherit the parent's ends. If it held the write end of its own input,
        // it would not see end of file after close_input().
        fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
        fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[0]);
        posix_spawn_file_actions_addclose(&actions, from_child[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::string err = options.stderr_file.empty() ? "/dev/null" : options.stderr_file;
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.pipes) {
        // The parent gives up the child's ends; while it held the write end of the output,
        // next_line() could not see the output end.
        close(to_child[0]);
        close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    // posix_spawnp returns an error number instead of setting errno. pid_ is set only on success,
    // and stop() and wait_exit() rely on that.
    if (spawned == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
    close_input();
    if (output_ >= 0) close(output_);
    if (pid_ > 0 && !status_) stop(SIGTERM);
}

bool ChildProcess::write_line(const std::string& text) {
    if (input_ < 0) return false;
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        // A pipe may take only part of the line, so the loop goes on from what was written.
        ssize_t wrote = write(input_, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void ChildProcess::close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

// Takes lines from buffer_ before reading more: with "a\nb\nc" buffered it returns "a" and keeps
// "b\nc". The deadline is fixed at the start, so output that trickles in without a line feed does
// not extend the wait.
std::optional<std::string> ChildProcess::next_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        // Tested after the buffer, so lines that arrived before the output ended are still handed
        // out.
        if (output_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{output_, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t got = read(output_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(output_);
            output_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Returns a raw wait status, to be taken apart with WIFEXITED and the like, or -1 if there is no
// child.
int ChildProcess::stop(int signal) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    if (auto status = wait_exit(PATIENCE)) return *status;
    // SIGKILL cannot be caught or ignored, so the wait below needs no time limit.
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
}

// waitpid has no timeout, hence the polling with WNOHANG, which gives 0 while the child runs. Even
// a zero timeout checks once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace sidecar::testing
