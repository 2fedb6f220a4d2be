#include "main/activity_watcher.h"

#include <system_error>
#include <utility>

#include "main/watch_loop.h"
#include "support/thread_failure.h"

namespace sidecar {

namespace {

// The watcher thread's body. Whatever escapes the loop is stopped here, and
// the thread then ends with everything it was given released.
void watcher_thread(std::unique_ptr<ActivitySource> source, SignalReceiver signals,
                    std::shared_ptr<SharedOutput> output, EventForm form,
                    std::shared_ptr<FormSwitchTally> switched) noexcept {
    try {
        run_watch_loop(*source, signals, *output, form, switched.get());
    } catch (...) {
    }
    switched->ended();  // a switch still waiting is let go
    try {
        output.reset();
        { SignalReceiver released = std::move(signals); }
        source.reset();  // removes every listener, then gives the wake record back
    } catch (...) {
    }
}

}  // namespace

Expected<ActivityWatcher, std::string> ActivityWatcher::start(std::shared_ptr<SharedOutput> output,
                                                              SourceOpener opener, EventForm form) {
    // While the watcher cannot take its signals (its output is stuck, say),
    // any number of notifications leave one wake-up waiting, and a stop
    // still gets through.
    auto [signal, signals] = make_signal_channel();
    Expected<std::unique_ptr<ActivitySource>, std::string> opened = opener(signal);
    if (!opened) return unexpected(std::move(opened).error());

    auto switched = std::make_shared<FormSwitchTally>();

    std::thread thread;
    try {
        thread = std::thread(watcher_thread, std::move(opened).value(), std::move(signals), std::move(output),
                             form, switched);
    } catch (const std::system_error& error) {
        die_of_thread_failure(error.code());
    }
    return ActivityWatcher(std::move(signal), std::move(thread), std::move(switched), form);
}

ActivityWatcher::ActivityWatcher(SignalSender signal, std::thread thread,
                                 std::shared_ptr<FormSwitchTally> switched, EventForm form)
    : signal_(std::move(signal)), thread_(std::move(thread)), switched_(std::move(switched)), form_(form) {}

void ActivityWatcher::switch_form(EventForm form) {
    if (form == form_ || !thread_.joinable()) return;
    form_ = form;
    if (signal_.send(form == EventForm::responsible ? Signal::with_responsible
                                                    : Signal::without_responsible)) {
        switched_->wait_for(++switches_);
    }  // else the watcher has ended
}

ActivityWatcher& ActivityWatcher::operator=(ActivityWatcher&& other) noexcept {
    if (this != &other) {
        stop_thread();
        signal_ = std::move(other.signal_);
        thread_ = std::move(other.thread_);
        switched_ = std::move(other.switched_);
        switches_ = other.switches_;
        form_ = other.form_;
    }
    return *this;
}

ActivityWatcher::~ActivityWatcher() {
    stop_thread();
}

void ActivityWatcher::stop() && {
    stop_thread();
    SignalSender dropped = std::move(signal_);
}

void ActivityWatcher::stop_thread() noexcept {
    if (!thread_.joinable()) return;
    signal_.send(Signal::stop);  // fails only when the watcher has already ended
    thread_.join();
}

}  // namespace sidecar
