// ActivityWatcher: the main thread's handle on a running microphone watcher
// thread. Made only by a successful start, consumed by stop. Used by the
// main thread alone.
//
// start opens the platform's activity source on the calling thread, so that
// its first listener is registered before activity.watch is answered, and
// only then makes the watcher thread, which owns the source and runs
// run_watch_loop over it. A failed open makes no thread.
//
// switch_form changes the form of the events of a running watcher and
// returns once the watcher has written the current state in the new form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "main/watch_loop.h"
#include "platform/activity_source.h"
#include "protocol/output.h"
#include "support/expected.h"
#include "support/signal_channel.h"

namespace sidecar {

// How a source is opened; open_activity_source unless a test says otherwise.
using SourceOpener = Expected<std::unique_ptr<ActivitySource>, std::string> (*)(SignalSender wake);

class ActivityWatcher {
public:
    // Creates the signal channel, opens the source with opener (handing it the
    // channel's wake-up sender) and, when that succeeds, the watcher thread.
    // On failure returns the opener's text. Exits the process with status
    // 101 if the thread cannot be created. Whatever escapes the loop or the
    // source on the watcher thread ends that thread quietly.
    // The events take `form` until switch_form changes it.
    static Expected<ActivityWatcher, std::string> start(std::shared_ptr<SharedOutput> output,
                                                        SourceOpener opener = open_activity_source,
                                                        EventForm form = EventForm::plain);

    // Tells the watcher to stop and waits until its thread has ended.
    void stop() &&;

    // The form the watcher writes its events in.
    EventForm form() const { return form_; }

    // When form differs from the current one: tells the watcher to write in
    // it from now on and waits until it has written the current state so,
    // or has ended. Whoever holds output lines back must flush them first.
    void switch_form(EventForm form);

    ActivityWatcher(ActivityWatcher&&) noexcept = default;
    // Stops the watcher this one held, if any, before taking other's.
    ActivityWatcher& operator=(ActivityWatcher&& other) noexcept;
    // A watcher destroyed without stop is stopped here, so that its thread
    // never outlives its handle.
    ~ActivityWatcher();

private:
    // Sends the stop and joins, if the thread is still ours.
    void stop_thread() noexcept;

    ActivityWatcher(SignalSender signal, std::thread thread, std::shared_ptr<FormSwitchTally> switched,
                    EventForm form);

    SignalSender signal_;
    std::thread thread_;
    // Where the watcher tells that a switch of form is written, and how
    // many switches were asked for.
    std::shared_ptr<FormSwitchTally> switched_;
    std::uint64_t switches_ = 0;
    EventForm form_;
};

}  // namespace sidecar
