// Runs a program of the build as a child process on anonymous pipes, for the
// Windows tests: writes to its standard input, reads its standard output a
// line at a time with a time limit, and waits for it to exit. The child is
// killed and waited for when the object goes. Used by one test thread.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

// The directory the running test program lies in, where the build puts the
// programs it tests beside it.
std::wstring build_directory();

// UTF-16 to UTF-8 and back, for messages and paths.
std::string to_utf8(const std::wstring& text);
std::wstring to_wide(const std::string& text);

// Whether the tests run under Wine rather than on Windows itself.
bool running_under_wine();

class ChildProcess {
public:
    enum class Output { read, closed };

    // Starts program (a file name in build_directory() or a full path) with
    // the arguments, appended to its command line as they are. With
    // Output::closed our end of its standard output is closed at once, as
    // by a host that never reads: every write of the child's fails.
    explicit ChildProcess(const std::wstring& program, const std::wstring& arguments = L"",
                          Output output = Output::read);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    HANDLE process() const { return process_; }

    // Writes all of bytes; false once the child's input is closed.
    bool write(const std::string& bytes);
    void close_input();

    // The next whole line of standard output (its line feed kept), or none
    // when the output ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every byte of standard output until it ends (within the limit).
    std::string read_rest(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The exit status, or none when the child had not exited in time.
    std::optional<DWORD> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    void read_output();

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    bool output_ended_ = false;
};

}  // namespace sidecar::testing
