#include "platform/linux/x11_window_lookup.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/process_parent.h"
#include "platform/linux/x11_shown_windows.h"
#include "platform/linux/xcb_handles.h"
#include "platform/linux/xcb_library.h"
#include "platform/linux/xcb_reply_waiter.h"

namespace sidecar {

namespace {

using Clock = std::chrono::steady_clock;
using Windows = std::optional<std::vector<ShownWindow>>;

// Far deeper than any real process tree; stops a walk that pid reuse could
// in theory send round in a circle.
constexpr int MAX_ANCESTORS = 4096;

std::string host_name() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return name.data();
}

xcb_window_t root_of_screen(xcb_connection_t* connection, int screen_number) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
        if (i == screen_number) return screens.data->root;
    }
    return XCB_WINDOW_NONE;
}

Windows windows_on_display(Clock::time_point deadline) {
    int screen_number = 0;
    // A failed connection is an object too, and is released like one.
    const XcbConnection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
    const xcb_window_t root = root_of_screen(connection.get(), screen_number);
    if (root == XCB_WINDOW_NONE) return std::nullopt;
    XcbReplyWaiter waiter(connection.get(), deadline);
    return shown_windows(connection.get(), root, host_name(), waiter);
}

// What one helper thread hands back, shared with it so that a caller who
// stopped waiting leaves it nothing dangling.
struct PendingWindows {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    Windows windows;
};

// Set while a helper thread runs. One that is stuck (in libxcb's connection
// setup, which waits without limit, while another client holds a server
// grab) keeps further lookups from starting more.
std::atomic<bool> helper_running{false};

// The shown windows, or none once `deadline` passes. The replies are read
// with the deadline; connecting is not bounded by libxcb, so the whole read
// runs on a helper thread that the caller waits for only until the deadline.
Windows windows_within(Clock::time_point deadline) {
    bool idle = false;
    if (!helper_running.compare_exchange_strong(idle, true)) return std::nullopt;
    auto pending = std::make_shared<PendingWindows>();
    std::thread helper;
    try {
        helper = std::thread([pending, deadline] {
            Windows windows = windows_on_display(deadline);
            {
                const std::lock_guard<std::mutex> lock(pending->mutex);
                pending->windows = std::move(windows);
                pending->done = true;
            }
            pending->finished.notify_one();
            helper_running = false;
        });
    } catch (const std::system_error&) {
        helper_running = false;
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
        lock.unlock();
        helper.detach();  // it ends when the server answers or goes away
        return std::nullopt;
    }
    Windows windows = std::move(pending->windows);
    lock.unlock();
    helper.join();
    return windows;
}

std::optional<WindowBounds> topmost_of(const std::vector<ShownWindow>& windows, pid_t owner) {
    for (const ShownWindow& window : windows) {
        if (window.owner == owner) return window.bounds;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WindowBounds> find_app_window(std::uint32_t requested) {
    const auto pid = static_cast<pid_t>(requested);  // the same 32 bits
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return std::nullopt;
    if (!xcb_library_loaded()) return std::nullopt;

    const Windows windows = windows_within(Clock::now() + X_REPLY_TIME_LIMIT);
    if (!windows || windows->empty()) return std::nullopt;

    pid_t candidate = pid;
    for (int depth = 0; depth < MAX_ANCESTORS; ++depth) {
        if (std::optional<WindowBounds> found = topmost_of(*windows, candidate)) return found;
        std::optional<pid_t> parent = parent_process(candidate);
        if (!parent || *parent <= 0) return std::nullopt;
        candidate = *parent;
    }
    return std::nullopt;
}

}  // namespace sidecar
