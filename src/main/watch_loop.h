// The microphone activity watch: the loop the watcher thread runs over an
// opened ActivitySource, and the mic.activity event it writes.
//
// run_watch_loop scans the source, writes a mic.activity event for the first
// snapshot and for every snapshot that differs from the one before, and
// after every wake-up (or elapsed poll interval) settles, drains the
// wake-ups that came meanwhile and scans again. It returns when it receives
// Signal::stop, or when every sender of its channel is gone. A scan or an
// event that runs out of memory is tried again after the settling pause.
//
// Threads: run_watch_loop runs on the watcher thread, which owns the source
// and the receiver; the channel's senders (the main thread's stop, the
// platform's wake-ups) never wait on it. No lock is held while waiting,
// settling or scanning; the output lock is taken only inside write_message.
#pragma once

#include <chrono>

#include "platform/activity_source.h"
#include "protocol/json_value.h"
#include "protocol/output.h"
#include "support/signal_channel.h"

namespace sidecar {

// Pause after every wake-up or elapsed interval, so that a burst of
// notifications costs one scan.
inline constexpr std::chrono::milliseconds SETTLE_DELAY{150};

// Scans, writes, waits and settles until told to stop.
void run_watch_loop(ActivitySource& source, SignalReceiver& signals, SharedOutput& output);

// {"active":…,"apps":[{"appId":…,"name":…,"pid":…},…],"event":"mic.activity"}
JsonValue activity_event(const ActivitySnapshot& snapshot);

// Writes activity_event(snapshot) as one line; false when there was no
// memory to make it (nothing written).
bool write_event(SharedOutput& output, const ActivitySnapshot& snapshot);

}  // namespace sidecar
