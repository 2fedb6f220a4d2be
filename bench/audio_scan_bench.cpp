// Micro-benchmarks of CoreAudioSource::snapshot on the in-memory audio
// system: 64 devices (half of them able to capture) and 500 process
// objects, with nobody, a few or many of them capturing, in the plain form
// and in the responsible form (each capture a helper of another process:
// half of them named by that process's object, last in the list, half by
// the bundle of its executable); and of one notification through the
// listener procedure.
//
// Every property read goes through the substitute, which takes a lock and
// logs the call, so these figures are an upper bound for our own share of a
// scan and say nothing of the real audio system's. The log is emptied now
// and then outside the timing so that it does not grow without bound.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/macos/core_audio_source.h"
#include "platform/macos/four_char_codes.h"
#include "platform/macos/wake_sender.h"
#include "platform/substitute/audio_model.h"
#include "platform/substitute/core_foundation.h"
#include "platform/substitute/window_model.h"
#include "support/signal_channel.h"

namespace sidecar {
namespace {

constexpr int DEVICE_COUNT = 64;
constexpr int PROCESS_COUNT = 500;
constexpr AudioObjectID FIRST_DEVICE = 100;
constexpr AudioObjectID FIRST_PROCESS = 1000;

// Even devices capture (one input stream), odd ones only play; `capturing`
// of the processes run input on their device, each with a bundle
// identifier and a name; with running_device the first input device runs.
substitute::AudioMachine machine(int capturing, bool running_device) {
    substitute::AudioMachine m;
    m.has_process_list = true;
    for (int k = 0; k < DEVICE_COUNT; ++k) {
        substitute::AudioDevice device;
        device.id = FIRST_DEVICE + static_cast<AudioObjectID>(k);
        device.input_streams = k % 2 == 0 ? 1 : 0;
        device.output_streams = 2;
        device.running = running_device && k == 0 ? 1 : 0;
        m.devices.push_back(device);
    }
    for (int k = 0; k < PROCESS_COUNT; ++k) {
        substitute::AudioProcess process;
        process.id = FIRST_PROCESS + static_cast<AudioObjectID>(k);
        // Spread the capturing ones over the list, in descending pid order,
        // so that sorting them has work to do.
        process.pid = 90000 - 7 * k;
        const int step = capturing > 0 ? PROCESS_COUNT / capturing : PROCESS_COUNT + 1;
        process.running_input = k % step == 0 && k / step < capturing ? 1 : 0;
        process.bundle_id = "com.example.app" + std::to_string(k);
        m.processes.push_back(process);
        m.names[process.pid] = "Application " + std::to_string(k);
    }
    return m;
}

constexpr std::int64_t LOG_CLEARING_PERIOD = 256;

// Each capturing process a helper: its responsible process is the last
// process object of the list (the longest search) for even ones, and for
// odd ones a process without an object, in an application bundle.
void make_helpers(const substitute::AudioMachine& m) {
    substitute::WindowModel model;
    std::map<int, std::string> paths;
    const std::int32_t last_pid = m.processes.back().pid;
    int k = 0;
    for (const substitute::AudioProcess& process : m.processes) {
        if (process.running_input == 0 || process.pid == last_pid) continue;
        const pid_t app = k++ % 2 == 0 ? last_pid : 200000 + process.pid;
        model.responsible[process.pid] = app;
        if (app != last_pid) paths[app] = "/Applications/App.app/Contents/MacOS/App";
    }
    substitute::set_window_model(std::move(model));
    substitute::set_executable_paths(std::move(paths));
    substitute::set_bundles({{"/Applications/App.app", "com.example.app"}});
}

void time_snapshots(benchmark::State& state, int capturing, bool per_app, bool responsible = false) {
    const substitute::AudioMachine m = machine(capturing, capturing > 0);
    substitute::reset_audio(m);
    if (responsible) make_helpers(m);
    auto [wake, signals] = make_signal_channel();
    auto opened = CoreAudioSource::open(std::move(wake),
                                        per_app ? MicActivityMode::per_app : MicActivityMode::device_only);
    if (!opened) {
        state.SkipWithError("the source did not open");
        return;
    }
    CoreAudioSource& source = *opened.value();
    source.set_responsible_lookup(responsible);
    // The first scan registers the device listeners; the timed ones only read.
    const ActivitySnapshot first = source.snapshot();
    const std::size_t expected_apps = per_app ? static_cast<std::size_t>(capturing) : 0;
    if (first.apps.size() != expected_apps || first.active != (capturing > 0)) {
        state.SkipWithError("the first snapshot is not what the machine holds");
        return;
    }
    std::int64_t countdown = LOG_CLEARING_PERIOD;
    for (auto _ : state) {
        ActivitySnapshot snapshot = source.snapshot();
        benchmark::DoNotOptimize(snapshot);
        if (--countdown == 0) {
            countdown = LOG_CLEARING_PERIOD;
            state.PauseTiming();
            substitute::clear_audio_calls();
            if (responsible) make_helpers(m);  // empties the lookup's log
            state.ResumeTiming();
        }
    }
    state.counters["apps"] = static_cast<double>(expected_apps);
}

void BM_Snapshot_PerApp_Nobody(benchmark::State& state) {
    time_snapshots(state, 0, true);
}
void BM_Snapshot_PerApp_3Capturing(benchmark::State& state) {
    time_snapshots(state, 3, true);
}
void BM_Snapshot_PerApp_50Capturing(benchmark::State& state) {
    time_snapshots(state, 50, true);
}
void BM_Snapshot_PerApp_500Capturing(benchmark::State& state) {
    time_snapshots(state, 500, true);
}
void BM_Snapshot_Responsible_3Capturing(benchmark::State& state) {
    time_snapshots(state, 3, true, true);
}
void BM_Snapshot_Responsible_50Capturing(benchmark::State& state) {
    time_snapshots(state, 50, true, true);
}
void BM_Snapshot_DeviceOnly(benchmark::State& state) {
    time_snapshots(state, 3, false);
}

// One notification as the audio system's thread makes it: the listener
// procedure on a watcher's record, with the watcher taking its wake-ups
// (wake_up_taken) or not (they are then one, already set).
void time_notifications(benchmark::State& state, bool wake_up_taken) {
    auto [wake, signals] = make_signal_channel();
    WakeSenderLease lease(std::move(wake));
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    for (auto _ : state) {
        benchmark::DoNotOptimize(on_property_changed(FIRST_DEVICE, 1, &address, lease.get()));
        if (wake_up_taken) benchmark::DoNotOptimize(signals.try_recv());
    }
}

void BM_Notification_Taken(benchmark::State& state) {
    time_notifications(state, true);
}
void BM_Notification_Pending(benchmark::State& state) {
    time_notifications(state, false);
}

BENCHMARK(BM_Snapshot_PerApp_Nobody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_PerApp_3Capturing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_PerApp_50Capturing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_PerApp_500Capturing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_Responsible_3Capturing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_Responsible_50Capturing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_DeviceOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Notification_Taken);
BENCHMARK(BM_Notification_Pending);

}  // namespace
}  // namespace sidecar

BENCHMARK_MAIN();
