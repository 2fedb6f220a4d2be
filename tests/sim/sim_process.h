// Runs the built sidecar-sim as a child process for black-box tests: the
// scenario is written to a file of its own, requests go to its standard
// input, commands to its control channel (a pipe on descriptor 3, or a
// named pipe), and its output lines and standard error are collected by
// threads of their own, so a test waits for what it expects with a
// generous time limit instead of sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

using namespace std::chrono_literals;

// Long enough for a loaded sanitizer build; a passing test never waits it out.
inline constexpr std::chrono::milliseconds PATIENCE = 20s;

// A little over the watcher's 150 ms settling pause: a change seen by then
// has been written.
inline constexpr std::chrono::milliseconds SETTLED = 400ms;

enum class Control { none, descriptor, named_pipe };

// A file in a fresh directory of its own, removed with the directory when
// the object goes.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path directory() const { return path_.parent_path(); }

private:
    std::filesystem::path path_;
};

class SimProcess {
public:
    // Starts sidecar-sim with the arguments, followed by those of the
    // control channel; with a descriptor limit, it may have no descriptor
    // numbered that high or higher (RLIMIT_NOFILE).
    explicit SimProcess(std::vector<std::string> args, Control control = Control::descriptor,
                        int descriptor_limit = 0);
    // Starts it on a scenario file.
    explicit SimProcess(const std::filesystem::path& scenario, Control control = Control::descriptor)
        : SimProcess(std::vector<std::string>{scenario.string()}, control) {}
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // One line (a line feed is added) to standard input, or to the control
    // channel.
    void request(const std::string& line);
    void command(const std::string& line);
    // Writes bytes as they are to the control channel.
    void command_bytes(const std::string& bytes);

    // The next line of standard output, or none when none came in time or
    // the output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = PATIENCE);
    // Waits until standard error holds text.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout = PATIENCE);
    // Standard error so far; all of it once wait_exit has seen the exit.
    std::string error_text();

    // How the simulator's messages name the control channel.
    const std::string& channel_name() const { return channel_name_; }

    void close_input();
    void close_control();
    // The exit status, or none when it did not exit normally in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = PATIENCE);
    // After the exit: the lines not taken yet.
    std::vector<std::string> remaining_lines();

private:
    pid_t child_ = -1;
    int input_ = -1;
    int control_ = -1;
    std::optional<int> exit_status_;
    bool reaped_ = false;
    std::filesystem::path fifo_dir_;
    std::string channel_name_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string partial_;
    bool output_ended_ = false;
    std::string errors_;
    bool errors_ended_ = false;
    std::thread out_reader_;
    std::thread err_reader_;
};

// A scenario in a file of its own and sidecar-sim running on it.
struct SimOn {
    explicit SimOn(const std::string& scenario, Control control = Control::descriptor)
        : file("scenario.json", scenario), sim(file.path(), control) {}
    TempFile file;
    SimProcess sim;
};

// Starts watching with request id: the reply and the first event come in
// either order; returns the event, or a description of what came instead.
std::string start_watching(SimProcess& sim, int id, const std::string& params = "");

// Commands and requests travel apart, so a change without an event is seen
// by asking until the answer is the expected one: ask again every few
// milliseconds, up to PATIENCE; the last answer.
std::string eventually(const std::function<std::string()>& ask, const std::string& expected);

// The bounds that app.window gives for pid, as JSON text ("null" for none),
// or a description of a line that is not its ok reply. With events given,
// mic.activity lines before the reply go there instead.
std::string window_of(SimProcess& sim, long long pid, std::vector<std::string>* events = nullptr);

// Returns once every command sent before has been carried out: adds a
// window for a pid of its own and asks for it until it is there. An event
// that comes meanwhile is a test failure.
void sync_control(SimProcess& sim);

// Once the commands sent have been carried out and SETTLED has passed,
// sends hello with id and returns the next line, which is its reply when no
// event came in between.
std::string line_after_settling(SimProcess& sim, int id);
std::string hello_reply(int id, const std::string& mode = "per_app");

}  // namespace sidecar::testing
