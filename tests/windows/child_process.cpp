/*
 * Starts a child program with its standard streams on pipes, and converts text between UTF-8 and
 * UTF-16. The constructor makes the pipes and the process, then a reader thread moves output into
 * a buffer that read_line and read_rest take from. That buffer and the end-of-output flag are
 * shared under one mutex, and a condition variable wakes waiting callers. Input goes straight to
 * the pipe from the calling thread, and close_input is how the child sees the end of it.
 */
#include "windows/child_process.h"

#include <utility>

namespace sidecar::testing {

// Keeps the trailing separator, so a file name can be appended directly: C:\out\tests.exe gives
// C:\out\.
std::wstring build_directory() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A truncated path returns the full buffer size, so only a smaller length proves that the
        // whole path fitted.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The first call only measures. With an explicit length no terminator is counted, so a lone
    // U+00E9 gives a size of 2.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// A pipe whose one end (ours) is not inherited.
bool make_pipe(HANDLE& read_end, HANDLE& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    // If the child inherited our end of its input too, closing ours would not end its input.
    SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::wstring& program, const std::wstring& arguments, Output output) {
    const bool full_path =
        program.find(L'\\') != std::wstring::npos || program.find(L'/') != std::wstring::npos;
    const std::wstring path = full_path ? program : build_directory() + program;
    HANDLE child_input = nullptr;
    HANDLE child_output = nullptr;
    if (!make_pipe(child_input, input_, true)) return;
    if (!make_pipe(output_, child_output, false)) {
        CloseHandle(child_input);
        return;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = child_output;
    // The quotes keep a path with spaces as one argument; arguments are appended as given, so
    // callers do their own quoting.
    std::wstring command_line = L"\"" + path + L"\"";
    if (!arguments.empty()) command_line += L" " + arguments;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
    }
    // The child has its own copies by now. While ours of the output's write end stayed open, the
    // reader would never see the end of output.
    CloseHandle(child_input);
    CloseHandle(child_output);
    if (output == Output::closed) {
        CloseHandle(std::exchange(output_, nullptr));
        // No reader thread runs in this case, so the flag is set here to let read_line and
        // read_rest return without waiting.
        output_ended_ = true;
    } else if (process_) {
        reader_ = std::thread([this] { read_output(); });
    }
}

ChildProcess::~ChildProcess() {
    close_input();
    if (process_) {
        // A child still running at this point is killed with exit code 1; call wait first to let
        // it finish by itself.
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
    }
    // The reader uses output_ until it returns, so the handle is closed only after the join.
    if (reader_.joinable()) reader_.join();
    if (output_) CloseHandle(output_);
    if (process_) CloseHandle(process_);
}

void ChildProcess::read_output() {
    char buffer[4096];
    DWORD got = 0;
    // Blocks without holding the mutex, so callers can take buffered output meanwhile.
    while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard lock(mutex_);
        received_.append(buffer, got);
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    changed_.notify_all();
}

bool ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    // One WriteFile may take only part of the bytes, so the loop goes on from where the last one
    // stopped.
    while (input_ && done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(input_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote,
                       nullptr)) {
            return false;
        }
        done += wrote;
    }
    return input_ != nullptr;
}

void ChildProcess::close_input() {
    if (input_) CloseHandle(std::exchange(input_, nullptr));
}

// The line keeps its newline. For output "a\nb" the first call returns "a\n", the next returns
// nothing, and "b" stays for read_rest.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t feed = std::string::npos;
    changed_.wait_for(lock, limit, [&] {
        feed = received_.find('\n');
        return feed != std::string::npos || output_ended_;
    });
    if (feed == std::string::npos) return std::nullopt;
    std::string line = received_.substr(0, feed + 1);
    received_.erase(0, feed + 1);
    return line;
}

std::string ChildProcess::read_rest(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return output_ended_; });
    // After a timeout this hands over what has arrived so far; later output collects for the next
    // call.
    return std::exchange(received_, {});
}

std::optional<DWORD> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (!process_) return std::nullopt;
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process_, &status);
    return status;
}

}  // namespace sidecar::testing
