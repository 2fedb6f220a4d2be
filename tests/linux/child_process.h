// A child process for the tests against real daemons: started with
// posix_spawn, with extra environment variables, its standard input a pipe
// we write to and its standard output a pipe we read lines from (or both
// /dev/null); stopped by its own pid (SIGTERM, then SIGKILL) and reaped
// when the object goes.
//
// Used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sidecar::testing {

using namespace std::chrono_literals;

// Long enough for a loaded sanitizer build; a passing test never waits it out.
inline constexpr std::chrono::milliseconds PATIENCE = 20s;

struct ChildOptions {
    std::map<std::string, std::string> environment;  // added to ours, replacing
    bool pipes = true;                               // else stdin and stdout are /dev/null
    std::string stderr_file;                         // empty: /dev/null
};

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes text and a line feed; false when the child's input is gone.
    bool write_line(const std::string& text);
    void close_input();
    // The next line of output without its line feed; none when none came in
    // time or the output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = PATIENCE);

    // Sends signal and waits for the exit; the wait status.
    int stop(int signal);
    // Waits for the exit by itself; none when it did not come in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = PATIENCE);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace sidecar::testing
