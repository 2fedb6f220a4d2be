#include "platform/macos/wake_sender.h"

#include <deque>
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

void WakeSender::wake() noexcept {
    std::lock_guard lock(mutex_);
    if (sender_) static_cast<void>(sender_->send(Signal::wake));
}

void WakeSender::note_restart() noexcept {
    std::lock_guard lock(mutex_);
    restarted_ = true;
    if (sender_) static_cast<void>(sender_->send(Signal::wake));
}

bool WakeSender::take_restart() {
    std::lock_guard lock(mutex_);
    return std::exchange(restarted_, false);
}

bool WakeSender::has_sender_for_testing() {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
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
    std::lock_guard lock(record->mutex_);
    record->sender_.emplace(std::move(sender));
    record->restarted_ = false;  // a note left for an earlier watcher
    return record;
}

void WakeSender::release(WakeSender* record) {
    if (record == nullptr) return;
    {
        std::lock_guard lock(record->mutex_);
        record->sender_.reset();
    }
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
