// ActivityWatcher: the main thread's handle on a running microphone watcher
// thread. Made only by a successful start, consumed by stop. Used by the
// main thread alone.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/macos/watcher.h"
#include "protocol/output.h"
#include "support/channel.h"
#include "support/expected.h"

namespace sidecar {

// What a watcher thread runs, given its four ends in this order.
using WatcherBody = void (*)(Sender<bool> wake, Sender<StartReport> report, Receiver<bool> signals,
                             std::shared_ptr<SharedOutput> output);

class ActivityWatcher {
public:
    // Creates the channels and the watcher thread and waits, without a time
    // limit, for its start report. On failure returns the text to report.
    // Exits the process with status 101 if the thread cannot be created.
    static Expected<ActivityWatcher, std::string> start(std::shared_ptr<SharedOutput> output);

    // The same with another body than run_watcher, for tests. Whatever
    // escapes body ends its thread quietly; before a report that shows as
    // "the watcher stopped before it started".
    static Expected<ActivityWatcher, std::string> start(std::shared_ptr<SharedOutput> output, WatcherBody body);

    // Tells the watcher to stop and waits until its thread has ended.
    void stop() &&;

    ActivityWatcher(ActivityWatcher&&) noexcept = default;
    // Stops the watcher this one held, if any, before taking other's.
    ActivityWatcher& operator=(ActivityWatcher&& other) noexcept;
    // A watcher destroyed without stop is stopped here, so that its thread
    // never outlives its handle.
    ~ActivityWatcher();

private:
    // Sends the stop and joins, if the thread is still ours.
    void stop_thread() noexcept;

    ActivityWatcher(Sender<bool> signal, std::thread thread);

    Sender<bool> signal_;
    std::thread thread_;
};

}  // namespace sidecar
