// What a running microphone watcher costs while nothing is asked of it:
// starts the watcher as activity.watch does (ActivityWatcher::start over the
// platform's source) on the in-memory audio system, leaves it alone for a
// while and reports, as one line of JSON, how often it scanned and how
// often its thread woke.
//
//     watch_cost [--seconds S] [--idle]
//
// By default one process records from a running microphone, so in per_app
// mode the watcher has to look again by itself about every 1.15 s (the poll
// interval plus the settling pause). With --idle nothing records and the
// watcher should sleep until told to stop. The built sidecar cannot be
// measured this way: its audio system is always the idle one.
//
// Scans are counted as the reads of the system object's device list (the
// first thing every scan asks) in the substitute's call log, which the main thread polls every
// millisecond; the watcher thread's context switches and CPU time are read
// from /proc after its first scan and at the end.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/activity_watcher.h"
#include "platform/macos/four_char_codes.h"
#include "platform/substitute/audio_model.h"

namespace sidecar {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> watcher_tid{0};

// The kernel's id of the calling thread: the name of its /proc entry on
// Linux. (Apple has no /proc; its figures then read as 0.)
long this_thread_id() {
#if defined(__linux__)
    return static_cast<long>(::gettid());
#elif defined(__APPLE__)
    std::uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return static_cast<long>(id);
#else
    return 0;
#endif
}

// The platform's source, noting which thread scans it.
class NotedSource : public ActivitySource {
public:
    explicit NotedSource(std::unique_ptr<ActivitySource> source) : source_(std::move(source)) {}
    ActivitySnapshot snapshot() override {
        if (watcher_tid == 0) watcher_tid = this_thread_id();
        return source_->snapshot();
    }
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot& snapshot) const override {
        return source_->poll_interval(snapshot);
    }

private:
    std::unique_ptr<ActivitySource> source_;
};

Expected<std::unique_ptr<ActivitySource>, std::string> open_noted(SignalSender wake) {
    auto opened = open_activity_source(std::move(wake));
    if (!opened) return opened;
    return std::unique_ptr<ActivitySource>(std::make_unique<NotedSource>(std::move(opened).value()));
}

struct ThreadFigures {
    long voluntary = 0;
    long nonvoluntary = 0;
    double cpu_ms = 0;
};

ThreadFigures thread_figures(long tid) {
    ThreadFigures figures;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(task + "/status");
    std::string key;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") status >> figures.voluntary;
        if (key == "nonvoluntary_ctxt_switches:") status >> figures.nonvoluntary;
    }
    std::ifstream schedstat(task + "/schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) figures.cpu_ms = run_ns / 1e6;
    return figures;
}

std::size_t scans_so_far() {
    const auto calls = substitute::audio_calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const substitute::AudioCallRecord& r) {
            return r.call == substitute::AudioCall::get_data_size && r.object == kAudioObjectSystemObject &&
                   r.address.mSelector == kAudioHardwarePropertyDevices;
        }));
}

// One input device that runs and, unless idle, one process that captures.
substitute::AudioMachine machine(bool idle) {
    substitute::AudioMachine m = substitute::idle_audio_machine();
    if (idle) return m;
    m.devices[0].running = 1;
    substitute::AudioProcess recorder;
    recorder.id = 300;
    recorder.pid = 4242;
    recorder.running_input = 1;
    recorder.bundle_id = "com.example.recorder";
    m.processes.push_back(recorder);
    m.names[4242] = "Recorder";
    return m;
}

int run(double seconds, bool idle) {
    substitute::reset_audio(machine(idle));
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return 2;
    auto output = std::make_shared<SharedOutput>(null_fd);

    auto started = ActivityWatcher::start(output, open_noted);
    if (!started) {
        std::fprintf(stderr, "the watcher did not start: %s\n", started.error().c_str());
        return 2;
    }
    while (scans_so_far() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point begin = Clock::now();
    const ThreadFigures before = thread_figures(watcher_tid);

    // Times of the scans after the first.
    std::vector<Clock::time_point> scan_times{begin};
    std::size_t seen = 1;
    const Clock::time_point end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now_seen = scans_so_far();
        for (; seen < now_seen; ++seen) scan_times.push_back(Clock::now());
    }
    const ThreadFigures after = thread_figures(watcher_tid);
    std::move(*started).stop();
    ::close(null_fd);

    std::vector<double> intervals;
    for (std::size_t k = 1; k < scan_times.size(); ++k) {
        intervals.push_back(
            std::chrono::duration<double, std::milli>(scan_times[k] - scan_times[k - 1]).count());
    }
    double mean = 0, low = 0, high = 0;
    if (!intervals.empty()) {
        for (double interval : intervals) mean += interval;
        mean /= static_cast<double>(intervals.size());
        low = *std::min_element(intervals.begin(), intervals.end());
        high = *std::max_element(intervals.begin(), intervals.end());
    }
    std::printf(
        "{\"mode\":\"%s\",\"seconds\":%g,\"scans\":%zu,\"mean_interval_ms\":%.1f,\"min_interval_ms\":%.1f,"
        "\"max_interval_ms\":%.1f,\"voluntary_switches\":%ld,\"nonvoluntary_switches\":%ld,\"cpu_ms\":%.3f}"
        "\n",
        idle ? "idle" : "recording", seconds, intervals.size(), mean, low, high,
        after.voluntary - before.voluntary, after.nonvoluntary - before.nonvoluntary,
        after.cpu_ms - before.cpu_ms);
    return 0;
}

}  // namespace
}  // namespace sidecar

int main(int argc, char** argv) {
    double seconds = 10;
    bool idle = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) {
            seconds = std::atof(argv[++k]);
        } else if (arg == "--idle") {
            idle = true;
        } else {
            std::fprintf(stderr, "usage: watch_cost [--seconds S] [--idle]\n");
            return 2;
        }
    }
    return sidecar::run(seconds, idle);
}
