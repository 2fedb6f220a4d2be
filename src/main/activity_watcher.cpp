#include "main/activity_watcher.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/macos/watcher.h"

namespace sidecar {

namespace {

constexpr const char* STOPPED_BEFORE_START = "the watcher stopped before it started";

// The watcher thread's body. Whatever escapes the watcher is stopped here:
// the thread then ends with its ends of the channels released, so a set-up
// that failed this way shows as a start report closed without a message.
void watcher_thread(WatcherBody body, Sender<bool> wake, Sender<StartReport> report, Receiver<bool> signals,
                    std::shared_ptr<SharedOutput> output) noexcept {
    try {
        body(std::move(wake), std::move(report), std::move(signals), std::move(output));
    } catch (...) {
    }
}

[[noreturn]] void die_of_thread_failure(const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.code().message().c_str());
    std::fflush(stderr);
    // Quick exit: a detached watcher thread that is still finishing must not
    // meet the process's static destructors.
    std::_Exit(101);
}

}  // namespace

Expected<ActivityWatcher, std::string> ActivityWatcher::start(std::shared_ptr<SharedOutput> output) {
    return start(std::move(output), run_watcher);
}

Expected<ActivityWatcher, std::string> ActivityWatcher::start(std::shared_ptr<SharedOutput> output,
                                                              WatcherBody body) {
    auto signal = make_channel<bool>();
    auto report = make_channel<StartReport>();
    Sender<bool> wake = signal.first;  // the callbacks' own sender

    std::thread thread;
    try {
        thread = std::thread(watcher_thread, body, std::move(wake), std::move(report.first), std::move(signal.second),
                             std::move(output));
    } catch (const std::system_error& error) {
        die_of_thread_failure(error);
    }

    Received<StartReport> received = report.second.recv();
    if (received.status == RecvStatus::message && !received.message->failure) {
        return ActivityWatcher(std::move(signal.first), std::move(thread));
    }
    // The thread has sent its last word and is ending by itself.
    thread.detach();
    if (received.status == RecvStatus::message) return unexpected(std::move(*received.message->failure));
    return unexpected(std::string(STOPPED_BEFORE_START));
}

ActivityWatcher::ActivityWatcher(Sender<bool> signal, std::thread thread)
    : signal_(std::move(signal)), thread_(std::move(thread)) {}

ActivityWatcher& ActivityWatcher::operator=(ActivityWatcher&& other) noexcept {
    if (this != &other) {
        stop_thread();
        signal_ = std::move(other.signal_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ActivityWatcher::~ActivityWatcher() { stop_thread(); }

void ActivityWatcher::stop() && {
    stop_thread();
    Sender<bool> dropped = std::move(signal_);
}

void ActivityWatcher::stop_thread() noexcept {
    if (!thread_.joinable()) return;
    signal_.send(true);  // fails only when the watcher has already ended
    thread_.join();
}

}  // namespace sidecar
