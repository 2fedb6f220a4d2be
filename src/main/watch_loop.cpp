#include "main/watch_loop.h"

#include <new>
#include <optional>
#include <thread>
#include <utility>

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

// One message, or the deadline: a wake-up or the deadline carries on; the
// stop, or every sender gone, stops.
Next wait_for_signal(SignalReceiver& signals, std::optional<std::chrono::milliseconds> interval) {
    std::optional<Clock::time_point> deadline;
    if (interval) deadline = deadline_after(*interval);
    const Received<Signal> got = deadline ? signals.recv_until(*deadline) : signals.recv();
    switch (got.status) {
        case RecvStatus::message:
            return *got.message == Signal::stop ? Next::stop : Next::carry_on;
        case RecvStatus::timeout:
        case RecvStatus::empty:
            return Next::carry_on;
        case RecvStatus::disconnected:
            break;
    }
    return Next::stop;
}

// Takes the wake-ups that came meanwhile without waiting (they are one); a
// pending stop, which comes first, stops.
Next drain(SignalReceiver& signals) {
    const Received<Signal> got = signals.try_recv();
    return got.status == RecvStatus::message && *got.message == Signal::stop ? Next::stop : Next::carry_on;
}

}  // namespace

JsonValue activity_event(const ActivitySnapshot& snapshot) {
    JsonArray apps;
    apps.reserve(snapshot.apps.size());
    for (const AppInfo& app : snapshot.apps) {
        apps.emplace_back(JsonObject{
            {"appId", JsonValue(app.appId)}, {"name", JsonValue(app.name)}, {"pid", JsonValue(app.pid)}});
    }
    return JsonObject{{"active", JsonValue(snapshot.active)},
                      {"apps", JsonValue(std::move(apps))},
                      {"event", JsonValue("mic.activity")}};
}

bool write_event(SharedOutput& output, const ActivitySnapshot& snapshot) {
    return write_message(output, activity_event(snapshot));
}

void run_watch_loop(ActivitySource& source, SignalReceiver& signals, SharedOutput& output) {
    std::optional<ActivitySnapshot> previous;
    for (;;) {
        bool done = false;
        std::optional<std::chrono::milliseconds> interval;
        try {
            ActivitySnapshot current = source.snapshot();
            done = (previous && current == *previous) || write_event(output, current);
            if (done) {
                interval = source.poll_interval(current);
                // The last snapshot counts as reported whether or not its
                // line reached the host, so a lost event is not written
                // again.
                previous = std::move(current);
            }
        } catch (const std::bad_alloc&) {
            done = false;
        }
        // A scan or an event that found no memory (a huge request may hold
        // it for a moment) is not lost: it is tried again after the pause.
        if (done && wait_for_signal(signals, interval) == Next::stop) return;
        // sleep_for resumes after an interrupting signal for the time left.
        std::this_thread::sleep_for(SETTLE_DELAY);
        if (drain(signals) == Next::stop) return;
    }
}

}  // namespace sidecar
