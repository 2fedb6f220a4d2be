// The microphone activity watcher: the body of the thread that
// activity.watch starts and activity.unwatch stops.
//
// run_watcher registers the device-list listener, reports whether it could
// start, and then scans the audio system after every wake-up, writing a
// mic.activity event for the first snapshot and for every snapshot that
// differs from the one before. It ends when it receives true on its signal
// channel (or every sender of that channel is gone), removing its listeners
// as it goes.
//
// Threads: run_watcher and run_watch_loop run on the watcher thread, which
// owns everything they are given; the signal channel's other senders (the
// main thread's stop, the audio system's wake-ups) never wait on it. No lock
// is held while waiting, settling or scanning; the output lock is taken only
// inside write_message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/macos/activity_source.h"
#include "protocol/json_value.h"
#include "protocol/output.h"
#include "support/channel.h"

namespace sidecar {

// Pause after every wake-up or elapsed interval, so that a burst of
// notifications costs one scan.
inline constexpr std::chrono::milliseconds SETTLE_DELAY{150};

inline constexpr std::string_view LISTENER_REFUSED_TEXT =
    "CoreAudio wouldn't report changes in microphone use";

// The one message a watcher sends when it has started or failed to.
struct StartReport {
    std::optional<std::string> failure;  // absent: started

    static StartReport started() { return {}; }
    static StartReport failed(std::string text) { return {std::move(text)}; }
};

// The whole life of one watcher thread. wake is handed to the audio
// system's listener procedure; report receives exactly one StartReport;
// signals carries wake-ups (false) and the stop (true).
void run_watcher(Sender<bool> wake, Sender<StartReport> report, Receiver<bool> signals,
                 std::shared_ptr<SharedOutput> output);

// Scans, writes, waits and settles until told to stop; runs against any
// source. Returns when true is received, or when every sender is gone.
void run_watch_loop(ActivitySource& source, Receiver<bool>& signals, SharedOutput& output);

// {"active":…,"apps":[{"appId":…,"name":…,"pid":…},…],"event":"mic.activity"}
JsonValue activity_event(const ActivitySnapshot& snapshot);

// Writes activity_event(snapshot) as one line.
void write_event(SharedOutput& output, const ActivitySnapshot& snapshot);

}  // namespace sidecar
