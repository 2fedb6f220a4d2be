// The Linux window lookup against a real X server and window manager: run
// it inside tests/linux/x11-session (X11_SESSION_WM=fluxbox for the other
// manager). Each run shows N managed windows of this process and times one
// app.window lookup of this process, which reads every listed window (the
// replies all come in the same round trips whatever N is).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/window_bounds.h"

namespace sidecar {
namespace {

struct Free {
    void operator()(void* reply) const { std::free(reply); }
};

// N windows of 200 by 150 pixels, mapped and managed, for the life of the
// object.
class ManagedWindows {
public:
    explicit ManagedWindows(int count) : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        for (int i = 0; i < count && managed_; ++i) {
            const xcb_window_t window = xcb_generate_id(connection_);
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 200, 150, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(connection_, window);
            xcb_flush(connection_);
            windows_.push_back(window);
            // One at a time: a manager busy with one may miss the next.
            managed_ = wait_until_listed(window);
        }
    }
    ~ManagedWindows() { xcb_disconnect(connection_); }
    ManagedWindows(const ManagedWindows&) = delete;
    ManagedWindows& operator=(const ManagedWindows&) = delete;

    // Whether the manager listed every one of them, each within 30 s.
    bool managed() const { return managed_; }

private:
    bool wait_until_listed(xcb_window_t window) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (listed(window)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    bool listed(xcb_window_t window) {
        const char name[] = "_NET_CLIENT_LIST";
        std::unique_ptr<xcb_intern_atom_reply_t, Free> atom(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 1, sizeof name - 1, name), nullptr));
        if (!atom || atom->atom == XCB_ATOM_NONE) return false;
        std::unique_ptr<xcb_get_property_reply_t, Free> list(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root_, atom->atom, XCB_ATOM_WINDOW, 0, 1u << 16),
            nullptr));
        if (!list || list->format != 32) return false;
        const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
        const auto* last = first + xcb_get_property_value_length(list.get()) / 4;
        return std::find(first, last, window) != last;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    std::vector<xcb_window_t> windows_;
    bool managed_ = true;
};

void BM_LookupAmongManagedWindows(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        state.SkipWithError("no DISPLAY: run inside tests/linux/x11-session");
        return;
    }
    ManagedWindows windows(static_cast<int>(state.range(0)));
    if (!windows.managed()) {
        state.SkipWithError("the window manager did not list the windows");
        return;
    }
    // Listed comes before framed and mapped: wait until a lookup sees them.
    const auto self = static_cast<std::uint32_t>(getpid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!find_app_window(self) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A manager still busy with the windows may hide one for a moment.
    std::int64_t found = 0;
    for (auto _ : state) {
        const std::optional<WindowBounds> bounds = find_app_window(self);
        found += bounds.has_value() ? 1 : 0;
        benchmark::DoNotOptimize(bounds);
    }
    state.counters["found"] =
        benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LookupAmongManagedWindows)
    ->Arg(1)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace sidecar

BENCHMARK_MAIN();
