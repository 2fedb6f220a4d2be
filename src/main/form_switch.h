// FormSwitchTally: how the watcher thread tells the main thread that it has
// written the event a switch of form owes. The watcher counts each such
// event as written; the main thread waits until the count reaches the
// switches it asked for, or the watcher has ended. Neither side allocates,
// so both can be used where memory may have run out. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sidecar {

class FormSwitchTally {
public:
    // Watcher thread: one more switch's event is written.
    void written() noexcept;
    // Watcher thread, as it ends: no switch will be written any more.
    void ended() noexcept;
    // Main thread: waits until `count` switches are written in all, or the
    // watcher has ended.
    void wait_for(std::uint64_t count) noexcept;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    bool ended_ = false;
};

}  // namespace sidecar
