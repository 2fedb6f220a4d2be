#include "e2e/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "support/cloexec_pipe.h"
#include "support/write_all.h"

// Not declared by every system's headers (macOS's among them).
extern "C" char** environ;

namespace sidecar::testing {

namespace {

// What has come out of the child so far, for a thread that waits on it.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    std::size_t lines = 0;
    bool ended = false;
};

void read_all(int fd, Collected& collected) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        const std::lock_guard<std::mutex> lock(collected.mutex);
        if (n > 0) {
            collected.data.append(buffer, static_cast<std::size_t>(n));
            collected.lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        } else {
            collected.ended = true;
        }
        collected.changed.notify_all();
        if (n <= 0) return;
    }
}

// One figure of a running process's /proc status in bytes, such as VmHWM
// (its peak resident set) or VmRSS (its resident set now), or 0 where the
// system does not show it.
std::size_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field + ":") {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

}  // namespace

ProcessResult run_sidecar(const std::string& input, const ProcessOptions& options) {
    return run_sidecar(std::vector<InputPiece>{{input}}, options);
}

ProcessResult run_sidecar(const std::vector<InputPiece>& input, const ProcessOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (sidecar::make_cloexec_pipe(in) != 0 || sidecar::make_cloexec_pipe(out) != 0 ||
        sidecar::make_cloexec_pipe(err) != 0)
        return {};
    // The flag belongs to the read end's open file, which the child gets.
    if (options.nonblocking_input && fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0)
        return {};

    // Another build of the product may stand in for the one the tests were
    // built with.
    const char* const binary =
        std::getenv("SIDECAR_E2E_BINARY") ? std::getenv("SIDECAR_E2E_BINARY") : SIDECAR_BINARY;
    // Made before the fork: the child only calls what is safe after one.
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    std::vector<std::string> extra = options.extra_environment;
    for (std::string& entry : extra) environment.push_back(entry.data());
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>(binary), nullptr};
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : options.close_in_child) close(fd);
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        execve(binary, arguments, environment.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (options.close_stdout_early) close(out[0]);

    ProcessResult result;
    Collected out_collected;
    Collected err_collected;
    std::thread err_reader([&] { read_all(err[0], err_collected); });
    std::thread out_reader([&] {
        if (!options.close_stdout_early) read_all(out[0], out_collected);
    });
    for (const InputPiece& piece : input) {
        result.input_written += write_all(in[1], piece.bytes);
        if (piece.then_wait_for_lines > 0 && !options.close_stdout_early) {
            // Bounded, so that a sidecar that stopped answering fails the
            // test instead of hanging it.
            std::unique_lock<std::mutex> lock(out_collected.mutex);
            out_collected.changed.wait_for(lock, std::chrono::seconds(60), [&] {
                return out_collected.ended || out_collected.lines >= piece.then_wait_for_lines;
            });
        }
        {
            const std::lock_guard<std::mutex> lock(out_collected.mutex);
            result.lines_after_pieces.push_back(out_collected.lines);
        }
        std::this_thread::sleep_for(piece.then_pause);
    }
    if (options.measure_after_lines > 0 && !options.close_stdout_early) {
        std::unique_lock<std::mutex> lock(out_collected.mutex);
        out_collected.changed.wait(
            lock, [&] { return out_collected.ended || out_collected.lines >= options.measure_after_lines; });
        result.peak_rss = status_bytes(child, "VmHWM");
        result.rss = status_bytes(child, "VmRSS");
    }
    close(in[1]);
    out_reader.join();
    err_reader.join();
    result.out = std::move(out_collected.data);
    result.err = std::move(err_collected.data);
    if (!options.close_stdout_early) close(out[0]);
    close(err[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::vector<std::string> output_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(out.substr(start) + "<missing line feed>");
            break;
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace sidecar::testing
