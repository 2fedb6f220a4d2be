// Micro-benchmarks of find_app_window over a window list of 1,000 windows
// on the in-memory window server.
//
// The substitute builds a new CoreFoundation array of dictionaries for
// every snapshot, which is the bulk of the time here and says nothing about
// the real window server. BM_WindowListSnapshot times that part alone, so
// the lookup's own share is the difference between a lookup and a bare
// snapshot of the same list.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/macos/cf_ref.h"
#include "platform/macos/platform.h"
#include "platform/substitute/window_model.h"
#include "platform/window_bounds.h"

namespace sidecar {
namespace {

constexpr int WINDOW_COUNT = 1000;
constexpr pid_t FIRST_OWNER = 1000;
constexpr pid_t HELPER = 90000;

// WINDOW_COUNT normal windows, each of its own application, pids
// FIRST_OWNER upwards in list order; every tenth window is a small one on
// a higher layer, as menus and panels are. HELPER is a process whose
// responsible application owns the last window.
substitute::WindowModel thousand_windows() {
    substitute::WindowModel model;
    for (int k = 0; k < WINDOW_COUNT; ++k) {
        const double x = 10.0 * k;
        if (k % 10 == 9) {
            model.windows.push_back(substitute::window(FIRST_OWNER + k, {x, 0.5, 240, 24}, 25));
        } else {
            model.windows.push_back(substitute::window(FIRST_OWNER + k, {x, 25.5, 1280, 777.5}));
        }
    }
    model.responsible = {{HELPER, FIRST_OWNER + WINDOW_COUNT - 2}};
    return model;
}

// The substitute logs every call; the log is emptied (by setting the model
// again) every so many iterations, outside the timing, so that it neither
// grows without bound nor costs more as it grows.
constexpr std::int64_t LOG_CLEARING_PERIOD = 4096;

void clear_log_now_and_then(benchmark::State& state, std::int64_t& countdown,
                            const substitute::WindowModel& model) {
    if (--countdown > 0) return;
    countdown = LOG_CLEARING_PERIOD;
    state.PauseTiming();
    substitute::set_window_model(model);
    state.ResumeTiming();
}

// pid, and whether a window must be found for it.
void time_lookup(benchmark::State& state, pid_t pid, bool found) {
    const substitute::WindowModel model = thousand_windows();
    substitute::set_window_model(model);
    if (find_app_window(static_cast<std::uint32_t>(pid)).has_value() != found) {
        state.SkipWithError(found ? "no window found" : "a window was found");
        return;
    }
    std::int64_t countdown = LOG_CLEARING_PERIOD;
    for (auto _ : state) {
        std::optional<WindowBounds> window = find_app_window(static_cast<std::uint32_t>(pid));
        benchmark::DoNotOptimize(window);
        clear_log_now_and_then(state, countdown, model);
    }
    state.SetItemsProcessed(state.iterations() * WINDOW_COUNT);
}

void BM_FindAppWindow_First(benchmark::State& state) {
    time_lookup(state, FIRST_OWNER, true);
}
void BM_FindAppWindow_Last(benchmark::State& state) {
    time_lookup(state, FIRST_OWNER + WINDOW_COUNT - 2, true);
}
void BM_FindAppWindow_Responsible(benchmark::State& state) {
    time_lookup(state, HELPER, true);
}
void BM_FindAppWindow_None(benchmark::State& state) {
    time_lookup(state, 4242, false);
}
// The last window is on a higher layer: the whole list is scanned for nothing.
void BM_FindAppWindow_OnlyPanel(benchmark::State& state) {
    time_lookup(state, FIRST_OWNER + WINDOW_COUNT - 1, false);
}

BENCHMARK(BM_FindAppWindow_First);
BENCHMARK(BM_FindAppWindow_Last);
BENCHMARK(BM_FindAppWindow_Responsible);
BENCHMARK(BM_FindAppWindow_None);
BENCHMARK(BM_FindAppWindow_OnlyPanel);

// The substitute's share: building and releasing the array alone.
void BM_WindowListSnapshot(benchmark::State& state) {
    const substitute::WindowModel model = thousand_windows();
    substitute::set_window_model(model);
    std::int64_t countdown = LOG_CLEARING_PERIOD;
    for (auto _ : state) {
        CFRef<CFArrayRef> windows(CGWindowListCopyWindowInfo(
            kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID));
        benchmark::DoNotOptimize(windows.get());
        clear_log_now_and_then(state, countdown, model);
    }
    state.SetItemsProcessed(state.iterations() * WINDOW_COUNT);
}
BENCHMARK(BM_WindowListSnapshot);

}  // namespace
}  // namespace sidecar

BENCHMARK_MAIN();
