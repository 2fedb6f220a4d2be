#include "main/watch_loop.h"

#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace sidecar {

namespace {

using Clock = std::chrono::steady_clock;

// What to do after a wait on the signal channel, or after draining it: go
// on (in the form given, when a switch came), or stop.
struct Next {
    bool stop = false;
    std::optional<EventForm> form;  // the last form a switch asked for
};

// Records what one message asks for in next; false for the stop.
bool take(Signal signal, Next& next) {
    switch (signal) {
        case Signal::stop:
            next.stop = true;
            return false;
        case Signal::with_responsible:
            next.form = EventForm::responsible;
            break;
        case Signal::without_responsible:
            next.form = EventForm::plain;
            break;
        case Signal::wake:
            break;
    }
    return true;
}

// now + interval, or none when that instant lies beyond the clock's range.
// A non-positive interval makes the deadline now.
std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds interval) {
    const Clock::time_point now = Clock::now();
    if (interval <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (interval > room) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(interval);
}

// One message, or the deadline: a wake-up, a switch or the deadline carries
// on; the stop, or every sender gone, stops.
Next wait_for_signal(SignalReceiver& signals, std::optional<std::chrono::milliseconds> interval) {
    std::optional<Clock::time_point> deadline;
    if (interval) deadline = deadline_after(*interval);
    const Received<Signal> got = deadline ? signals.recv_until(*deadline) : signals.recv();
    Next next;
    switch (got.status) {
        case RecvStatus::message:
            take(*got.message, next);
            return next;
        case RecvStatus::timeout:
        case RecvStatus::empty:
            return next;
        case RecvStatus::disconnected:
            break;
    }
    next.stop = true;
    return next;
}

// Takes every pending message without waiting; stops at the first stop.
void drain(SignalReceiver& signals, Next& next) {
    for (;;) {
        const Received<Signal> got = signals.try_recv();
        if (got.status != RecvStatus::message) return;
        if (!take(*got.message, next)) return;
    }
}

// The members of one identity, in key order.
JsonObject identity_members(std::uint32_t pid, const std::string& app_id, const std::string& name) {
    return JsonObject{{"appId", JsonValue(app_id)}, {"name", JsonValue(name)}, {"pid", JsonValue(pid)}};
}

}  // namespace

JsonValue activity_event(const ActivitySnapshot& snapshot, EventForm form) {
    JsonArray apps;
    apps.reserve(snapshot.apps.size());
    for (const AppInfo& app : snapshot.apps) {
        JsonObject entry = identity_members(app.pid, app.appId, app.name);
        if (form == EventForm::responsible) {
            // A process the source found no other for answers for itself.
            const ProcessIdentity* other = app.responsible ? &*app.responsible : nullptr;
            entry.insert("responsible", other ? identity_members(other->pid, other->appId, other->name)
                                              : identity_members(app.pid, app.appId, app.name));
        }
        apps.emplace_back(std::move(entry));
    }
    return JsonObject{{"active", JsonValue(snapshot.active)},
                      {"apps", JsonValue(std::move(apps))},
                      {"event", JsonValue("mic.activity")}};
}

bool write_event(SharedOutput& output, const ActivitySnapshot& snapshot, EventForm form) {
    return write_message(output, activity_event(snapshot, form));
}

void run_watch_loop(ActivitySource& source, SignalReceiver& signals, SharedOutput& output, EventForm form,
                    FormSwitchTally* switched) {
    source.set_responsible_lookup(form == EventForm::responsible);
    std::optional<ActivitySnapshot> previous;
    // A switch of form is owed its event, written whether or not the state
    // changed, and then its acknowledgement.
    bool switch_owed = false;
    for (;;) {
        bool done = false;
        std::optional<std::chrono::milliseconds> interval;
        try {
            ActivitySnapshot current = source.snapshot();
            done = (previous && !switch_owed && current == *previous) || write_event(output, current, form);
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
        if (done && switch_owed) {
            switch_owed = false;
            if (switched) switched->written();
        }
        Next next;
        if (done) {
            next = wait_for_signal(signals, interval);
            if (next.stop) return;
        }
        // A switch is answered at once; anything else settles first. A scan
        // or an event that found no memory (a huge request may hold it for
        // a moment) is not lost: it is tried again after the pause.
        if (!next.form) {
            // sleep_for resumes after an interrupting signal for the time left.
            std::this_thread::sleep_for(SETTLE_DELAY);
            drain(signals, next);
            if (next.stop) return;
        }
        if (next.form && *next.form != form) {
            form = *next.form;
            source.set_responsible_lookup(form == EventForm::responsible);
        }
        if (next.form) switch_owed = true;
    }
}

}  // namespace sidecar
