#include "platform/macos/wake_sender.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sidecar {

namespace {

struct Pool {
    std::mutex mutex;
    std::deque<WakeSender> records;  // a deque never moves its elements
    std::vector<WakeSender*> free;
};

// Made on first use and never destroyed, so that a notification that comes
// during exit still finds its record.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

// The hand-over, all in sequentially consistent order: a wake-up that finds
// a sender counts itself as using it, then makes sure the sender is still
// installed; a release withdraws the sender, then waits until nobody uses
// it. So either the wake-up sees the sender withdrawn and leaves it alone,
// or the release sees the wake-up and waits for it to finish. A wake-up
// that finds none touches nothing, so releases never wait for those.
void WakeSender::wake() noexcept {
    const SignalSender* sender = installed_.load();
    if (sender == nullptr) return;
    wakes_under_way_.fetch_add(1);
    // Still installed: the sender of this lease or, where a newer lease took
    // the record meanwhile, its sender, kept in the same place.
    if (installed_.load() == sender) static_cast<void>(sender->send(Signal::wake));
    wakes_under_way_.fetch_sub(1);
}

void WakeSender::note_restart() noexcept {
    restarted_.store(true);
    wake();
}

bool WakeSender::take_restart() {
    return restarted_.exchange(false);
}

bool WakeSender::has_sender_for_testing() const {
    return installed_.load() != nullptr;
}

WakeSender* WakeSender::acquire(SignalSender sender) {
    Pool& p = pool();
    WakeSender* record;
    {
        std::lock_guard lock(p.mutex);
        if (p.free.empty()) {
            record = &p.records.emplace_back();
        } else {
            record = p.free.back();
            p.free.pop_back();
        }
    }
    // No wake-up touches the sender while none is installed.
    record->sender_.emplace(std::move(sender));
    record->restarted_.store(false);  // a note left for an earlier watcher
    record->installed_.store(&*record->sender_);
    return record;
}

void WakeSender::release(WakeSender* record) {
    if (record == nullptr) return;
    record->installed_.store(nullptr);
    // Wake-ups that found the sender finish in a moment: each only sets a
    // flag under the channel's lock.
    while (record->wakes_under_way_.load() != 0) std::this_thread::yield();
    record->sender_.reset();
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.free.push_back(record);
}

std::size_t WakeSender::records_made_for_testing() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.records.size();
}

}  // namespace sidecar
