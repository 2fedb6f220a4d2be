#include "main/form_switch.h"

namespace sidecar {

void FormSwitchTally::written() noexcept {
    {
        std::lock_guard lock(mutex_);
        ++written_;
    }
    changed_.notify_all();
}

void FormSwitchTally::ended() noexcept {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

void FormSwitchTally::wait_for(std::uint64_t count) noexcept {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || written_ >= count; });
}

}  // namespace sidecar
