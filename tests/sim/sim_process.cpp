/*
 * Starts the simulator with its standard streams and control channel on pipes, and gives tests
 * calls with time limits to talk to it. Requests and commands are written from the calling thread,
 * while two reader threads move standard output and standard error into buffers guarded by mutex_
 * and signal changed_ to the calls that wait. The destructor closes the channels, waits for the
 * child to go and only then joins the readers, which stop at end of file. The free functions at
 * the end build on request, command and next_line, so lines left unread before them can be
 * mistaken for their answers.
 */
#include "sim/sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/cloexec_pipe.h"
#include "support/write_all.h"

namespace sidecar::testing {

namespace {

constexpr int CONTROL_FD = 3;

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-sim-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

}  // namespace

TempFile::TempFile(const std::string& name, const std::string& contents) : path_(make_temp_dir() / name) {
    // The stream is a temporary that closes at the end of this statement, so the contents are
    // written out before a child opens the path.
    std::ofstream(path_, std::ios::binary) << contents;
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(path_.parent_path(), ignored);
}

SimProcess::SimProcess(std::vector<std::string> args, Control control, int descriptor_limit) {
    // Writing to a simulator that has exited then fails with an error instead of killing the test
    // process. The setting is process-wide, and the child inherits it through exec.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2], ctl[2] = {-1, -1};
    if (sidecar::make_cloexec_pipe(in) != 0 || sidecar::make_cloexec_pipe(out) != 0 ||
        sidecar::make_cloexec_pipe(err) != 0)
        std::abort();

    args.insert(args.begin(), SIDECAR_SIM_BINARY);
    std::filesystem::path fifo;
    if (control == Control::descriptor) {
        if (sidecar::make_cloexec_pipe(ctl) != 0) std::abort();
        args.insert(args.end(), {"--control-fd", std::to_string(CONTROL_FD)});
        channel_name_ = "control fd " + std::to_string(CONTROL_FD);
    } else if (control == Control::named_pipe) {
        fifo_dir_ = make_temp_dir();
        fifo = fifo_dir_ / "control";
        if (::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
        args.insert(args.end(), {"--control", fifo.string()});
        channel_name_ = fifo.string();
    }
    // These pointers lead into the strings of args, which must not change from here on. The array
    // is built before the fork because allocating in the child is risky when the test process has
    // other threads.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    child_ = ::fork();
    if (child_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Done after the standard streams, as descriptor 3 may be one of the other pipe ends: with
        // in on 3 and 4, this dup2 replaces 3, which has already been copied to 0.
        if (ctl[0] >= 0) {
            // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal,
            // so here the flag is cleared by hand; otherwise exec would close the channel.
            if (ctl[0] == CONTROL_FD) {
                ::fcntl(CONTROL_FD, F_SETFD, 0);
            } else {
                ::dup2(ctl[0], CONTROL_FD);
            }
        }
        if (descriptor_limit > 0) {
            const rlimit limit{static_cast<rlim_t>(descriptor_limit), static_cast<rlim_t>(descriptor_limit)};
            // Status 126 tells a refused limit from a failed exec, which gives 127. _exit leaves
            // alone the buffered output and exit handlers copied from the test process.
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    if (ctl[0] >= 0) {
        ::close(ctl[0]);
        control_ = ctl[1];
    }
    if (control == Control::named_pipe) {
        // The simulator holds the pipe open for reading and writing, so this
        // open does not wait for it; until it has opened the pipe, keep
        // trying without blocking.
        for (int attempt = 0; attempt < 2000 && control_ < 0; ++attempt) {
            // With O_NONBLOCK, opening a named pipe that has no reader yet fails at once instead
            // of waiting. 2000 attempts 10 ms apart add up to about 20 s, the same as PATIENCE.
            control_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (control_ < 0) ::usleep(10'000);
        }
        // Clears O_NONBLOCK, so that a long burst of commands waits for room in the pipe instead
        // of failing.
        if (control_ >= 0) ::fcntl(control_, F_SETFL, 0);
    }

    // Reads may cut lines anywhere, so partial_ keeps the unfinished rest: "ab\ncd" followed by
    // "e\n" gives the lines "ab" and "cde". The lock is taken only after read returns, so a silent
    // child does not block the calls that use the buffers.
    out_reader_ = std::thread([this, fd = out[0]] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                // Output that ends without a line feed still becomes a line, marked so that it
                // cannot equal the expected text.
                if (!partial_.empty()) lines_.push_back(partial_ + "<missing line feed>");
                output_ended_ = true;
                changed_.notify_all();
                break;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
    });
    err_reader_ = std::thread([this, fd = err[0]] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                errors_ended_ = true;
                changed_.notify_all();
                break;
            }
            errors_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    });
}

SimProcess::~SimProcess() {
    close_input();
    close_control();
    // wait_exit also returns none for a child that a signal ended. That one is already reaped and
    // its pid may belong to another process, so it must not be killed.
    if (!wait_exit(PATIENCE) && !reaped_) {
        ::kill(child_, SIGKILL);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    out_reader_.join();
    err_reader_.join();
    if (!fifo_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(fifo_dir_, ignored);
    }
}

void SimProcess::request(const std::string& line) {
    if (input_ >= 0) write_all(input_, line + "\n");
}

void SimProcess::command(const std::string& line) {
    command_bytes(line + "\n");
}

void SimProcess::command_bytes(const std::string& bytes) {
    if (control_ >= 0) write_all(control_, bytes);
}

std::optional<std::string> SimProcess::next_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The end of output also wakes the wait, so a dead simulator does not cost the whole timeout.
    // Lines queued before the end are still handed out first, one per call.
    changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || output_ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool SimProcess::wait_for_error(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also succeeds when standard error ends, hence the second search, which gives false
    // if the text never came.
    return changed_.wait_for(lock, timeout, [&] {
        return errors_.find(text) != std::string::npos || errors_ended_;
    }) && errors_.find(text) != std::string::npos;
}

std::string SimProcess::error_text() {
    std::unique_lock lock(mutex_);
    // After the exit, everything it wrote is still on its way.
    if (reaped_) changed_.wait_for(lock, PATIENCE, [this] { return errors_ended_; });
    return errors_;
}

void SimProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    // The value -1 makes a second close do nothing and later requests be dropped; the old number
    // could by then belong to another file.
    input_ = -1;
}

void SimProcess::close_control() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
}

std::optional<int> SimProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Once the child is reaped, later calls skip the loop and return the stored status, since
    // waitpid can report an exit only once.
    while (!reaped_) {
        int status = 0;
        const pid_t done = ::waitpid(child_, &status, WNOHANG);
        if (done == child_) {
            reaped_ = true;
            if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    return exit_status_;
}

std::vector<std::string> SimProcess::remaining_lines() {
    std::unique_lock lock(mutex_);
    // The exit can be seen before the reader has taken the last bytes from the pipe, so this waits
    // for the end of output.
    changed_.wait_for(lock, PATIENCE, [this] { return output_ended_; });
    std::vector<std::string> lines(lines_.begin(), lines_.end());
    lines_.clear();
    return lines;
}

std::string hello_reply(int id, const std::string& mode) {
    // Tests compare whole lines as text, so the order of the keys and the spacing matter here.
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"capabilities":{"micActivity":")" +
           mode + R"("},"platform":"macos","protocol":1}})";
}

std::string start_watching(SimProcess& sim, int id, const std::string& params) {
    const std::string reply = R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{}})";
    sim.request(R"({"id":)" + std::to_string(id) + R"(,"method":"activity.watch")" +
                (params.empty() ? "" : R"(,"params":)" + params) + "}");
    // Both lines are taken before either is judged, so nothing of this exchange is left for the
    // next call.
    const auto first = sim.next_line();
    const auto second = sim.next_line();
    if (!first || !second) return "<no reply and event>";
    if (*first == reply) return *second;
    if (*second == reply) return *first;
    return "<no watch reply among: " + *first + " | " + *second + ">";
}

std::string eventually(const std::function<std::string()>& ask, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (true) {
        std::string answer = ask();
        if (answer == expected || std::chrono::steady_clock::now() > deadline) return answer;
        std::this_thread::sleep_for(10ms);
    }
}

std::string window_of(SimProcess& sim, long long pid, std::vector<std::string>* events) {
    // Ids count up from 1001 across all simulators of the test process, which keeps them apart
    // from the small ids that tests choose.
    static int id = 1000;
    ++id;
    sim.request(R"({"id":)" + std::to_string(id) + R"(,"method":"app.window","params":{"pid":)" +
                std::to_string(pid) + "}}");
    const std::string prefix = R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"window":)";
    while (true) {
        const std::string line = sim.next_line().value_or("<nothing>");
        if (events != nullptr && line.rfind(R"({"active":)", 0) == 0) {
            events->push_back(line);
            continue;
        }
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 2) return "<line " + line + ">";
        // Drops the two braces that close result and the reply:
        // {"id":1001,"ok":true,"result":{"window":null}} gives null. The size check above keeps
        // this subtraction from wrapping around.
        return line.substr(prefix.size(), line.size() - prefix.size() - 2);
    }
}

void sync_control(SimProcess& sim) {
    constexpr long long MARKER_PID = 424242;
    static int round = 0;
    // A new x each round tells this marker window from those of earlier calls: the second call
    // expects x to be 2.0, and an answer of 1.0 means its command is still on the way.
    const std::string x = std::to_string(++round);
    // The owner_pid in this text must stay equal to MARKER_PID, or the window is never found.
    sim.command(R"({"op":"add_window","owner_pid":424242,"bounds":{"x":)" + x +
                R"(,"y":0,"width":100,"height":100}})");
    const std::string expected = R"({"height":100.0,"width":100.0,"x":)" + x + R"(.0,"y":0.0})";
    std::vector<std::string> events;
    const std::string last = eventually([&] { return window_of(sim, MARKER_PID, &events); }, expected);
    EXPECT_EQ(last, expected) << "the control channel did not catch up";
    EXPECT_EQ(events, std::vector<std::string>{}) << "events the test did not expect";
}

std::string line_after_settling(SimProcess& sim, int id) {
    sync_control(sim);
    // The pause starts only after the commands have been carried out, so their time in the pipe
    // does not shorten it. An event written meanwhile is queued ahead of the hello reply and is
    // returned in its place.
    std::this_thread::sleep_for(SETTLED);
    sim.request(R"({"id":)" + std::to_string(id) + R"(,"method":"hello"})");
    return sim.next_line().value_or("<nothing>");
}

}  // namespace sidecar::testing
