// A small Windows program for the window lookup's and the audio source's
// tests: with four numbers (x y width height) it shows one frameless window
// at that rectangle, and with none it shows nothing; with "child" it starts
// a copy of itself without a window, which shares its standard input, and
// writes "child PID". It writes "ready" and a line feed once it is set up,
// then runs until its standard input ends.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5) {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"SidecarTestWindow";
        RegisterClassW(&window_class);
        HWND window = CreateWindowExW(0, window_class.lpszClassName, L"test window", WS_POPUP,
                                      std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]),
                                      std::atoi(argv[4]), nullptr, nullptr, window_class.hInstance, nullptr);
        if (!window) return 1;
        ShowWindow(window, SW_SHOWNOACTIVATE);
    }
    DWORD written = 0;
    if (argc == 2 && std::string(argv[1]) == "child") {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE null_output =
            CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
        SetHandleInformation(GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = null_output;
        startup.hStdError = null_output;
        PROCESS_INFORMATION child{};
        if (!CreateProcessW(path, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
            return 1;
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        CloseHandle(null_output);
        const std::string line = "child " + std::to_string(child.dwProcessId) + "\n";
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
                  nullptr);
    }
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);

    // The main thread pumps messages; standard input is read on another,
    // whose end posts WM_QUIT.
    const DWORD main_thread = GetCurrentThreadId();
    std::thread input([main_thread] {
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    input.join();
    return 0;
}
