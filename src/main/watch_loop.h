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

#include "main/form_switch.h"
#include "platform/activity_source.h"
#include "protocol/json_value.h"
#include "protocol/output.h"
#include "support/signal_channel.h"

namespace sidecar {

// Pause after every wake-up or elapsed interval, so that a burst of
// notifications costs one scan.
inline constexpr std::chrono::milliseconds SETTLE_DELAY{150};

// The two forms of the mic.activity event: plain, each entry the capturing
// process alone; responsible, each entry also naming the process the system
// holds responsible for it.
enum class EventForm { plain, responsible };

// Scans, writes, waits and settles until told to stop, in `form` until
// Signal::with_responsible or Signal::without_responsible switches it. A
// switch is carried out at once: the source is told, the state is scanned
// without a settling pause and written in the new form even when it did not
// change, and then counted written in `switched` (when given), so that
// whoever asked knows the event is out.
void run_watch_loop(ActivitySource& source, SignalReceiver& signals, SharedOutput& output,
                    EventForm form = EventForm::plain, FormSwitchTally* switched = nullptr);

// {"active":…,"apps":[{"appId":…,"name":…,"pid":…},…],"event":"mic.activity"};
// in the responsible form each entry also has
// "responsible":{"appId":…,"name":…,"pid":…}: AppInfo::responsible, or the
// entry's own identity where the source left it none.
JsonValue activity_event(const ActivitySnapshot& snapshot, EventForm form = EventForm::plain);

// Writes activity_event(snapshot, form) as one line; false when there was no
// memory to make it (nothing written).
bool write_event(SharedOutput& output, const ActivitySnapshot& snapshot, EventForm form = EventForm::plain);

}  // namespace sidecar
