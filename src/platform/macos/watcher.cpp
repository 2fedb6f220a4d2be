#include "platform/macos/watcher.h"

#include <thread>

#include "platform/macos/core_audio_source.h"
#include "platform/macos/four_char_codes.h"
#include "platform/macos/mic_activity_mode.h"
#include "platform/macos/wake_sender.h"

namespace sidecar {

namespace {

using Clock = std::chrono::steady_clock;

// What to do after a wait on the signal channel, or after draining it.
enum class Next { carry_on, stop };

// now + interval, or none when that instant lies beyond the clock's range.
// A non-positive interval makes the deadline now.
std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds interval) {
    const Clock::time_point now = Clock::now();
    if (interval <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (interval > room) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(interval);
}

// One message, or the deadline: false or timeout carry on; true or every
// sender gone stop.
Next wait_for_signal(Receiver<bool>& signals, std::optional<std::chrono::milliseconds> interval) {
    std::optional<Clock::time_point> deadline;
    if (interval) deadline = deadline_after(*interval);
    const Received<bool> got = deadline ? signals.recv_until(*deadline) : signals.recv();
    switch (got.status) {
        case RecvStatus::message:
            return *got.message ? Next::stop : Next::carry_on;
        case RecvStatus::timeout:
        case RecvStatus::empty:
            return Next::carry_on;
        case RecvStatus::disconnected:
            break;
    }
    return Next::stop;
}

// Takes every pending message without waiting; stops at the first true.
Next drain(Receiver<bool>& signals) {
    for (;;) {
        const Received<bool> got = signals.try_recv();
        if (got.status != RecvStatus::message) return Next::carry_on;
        if (*got.message) return Next::stop;
    }
}

}  // namespace

JsonValue activity_event(const ActivitySnapshot& snapshot) {
    JsonArray apps;
    apps.reserve(snapshot.apps.size());
    for (const AppInfo& app : snapshot.apps) {
        apps.emplace_back(JsonObject{{"appId", JsonValue(app.appId)},
                                     {"name", JsonValue(app.name)},
                                     {"pid", JsonValue(app.pid)}});
    }
    return JsonObject{{"active", JsonValue(snapshot.active)},
                      {"apps", JsonValue(std::move(apps))},
                      {"event", JsonValue("mic.activity")}};
}

void write_event(SharedOutput& output, const ActivitySnapshot& snapshot) {
    write_message(output, activity_event(snapshot));
}

void run_watch_loop(ActivitySource& source, Receiver<bool>& signals, SharedOutput& output) {
    std::optional<ActivitySnapshot> previous;
    for (;;) {
        ActivitySnapshot current = source.snapshot();
        if (!previous || current != *previous) write_event(output, current);
        const Next after_wait = wait_for_signal(signals, source.poll_interval(current));
        // The last snapshot counts as reported whether or not its line
        // reached the host, so a lost event is not written again.
        previous = std::move(current);
        if (after_wait == Next::stop) return;
        // sleep_for resumes after an interrupting signal for the time left.
        std::this_thread::sleep_for(SETTLE_DELAY);
        if (drain(signals) == Next::stop) return;
    }
}

void run_watcher(Sender<bool> wake, Sender<StartReport> report, Receiver<bool> signals,
                 std::shared_ptr<SharedOutput> output) {
    const bool per_app = detect_mic_activity_mode() == MicActivityMode::per_app;
    auto source = std::make_unique<CoreAudioSource>(WakeSenderLease(std::move(wake)), per_app);

    if (!source->add_listener(kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
        // Everything is let go before the report, so that once the main
        // thread hears of the failure this thread holds nothing of the
        // process's any more but the report's sender.
        source.reset();
        { Receiver<bool> released = std::move(signals); }
        output.reset();
        report.send(StartReport::failed(std::string(LISTENER_REFUSED_TEXT)));
        return;
    }
    // Sent before the first scan, so the first event and the reply to
    // activity.watch come in either order. Whether anyone still listens
    // makes no difference here.
    report.send(StartReport::started());

    run_watch_loop(*source, signals, *output);

    output.reset();
    { Receiver<bool> released = std::move(signals); }
    source.reset();  // removes every listener, then gives the wake record back
    // The report's sender goes last, with the thread.
}

}  // namespace sidecar
