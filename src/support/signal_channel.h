// The watcher thread's signal channel: wake-ups from the platform's
// notification threads, and the stop and switches of the event's form from
// the main thread, to one receiver.
//
// Each kind of signal is one flag under a mutex with a condition variable:
// nothing is queued and a send never allocates, which is what a procedure
// the audio system calls on its own thread may do. Any number of wake-ups
// sent before the receiver looks are one wake-up; of switches sent before
// it looks, the last counts. A stop stays set once sent and comes before
// anything else pending; a switch comes before a wake-up. A send never waits
// for the receiver (only for the short lock); it fails only when the
// receiver is gone.
//
// The receiver waits with or without a deadline, or looks without waiting,
// and learns when every sender is gone (after what they sent). Senders are
// copyable (each copy counts as a sender); the receiver is move-only; a
// moved-from receiver reports disconnected. All operations are safe to call
// from any thread. Only making the channel allocates (its shared state).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sidecar {

// wake: the audio state may have changed (from the platform's
// notifications); from the main thread: stop, the watcher is to end;
// with_responsible / without_responsible, each process is (no longer) to be
// reported with its responsible one, and the current state at once.
enum class Signal { wake, stop, with_responsible, without_responsible };

enum class RecvStatus { message, timeout, empty, disconnected };

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> message;  // set exactly when status is message
};

namespace signal_channel_detail {

struct State {
    std::mutex mutex;
    std::condition_variable ready;
    bool wake = false;
    bool stop = false;
    std::optional<Signal> form_switch;  // the last switch sent and not taken
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace signal_channel_detail

class SignalSender {
public:
    explicit SignalSender(std::shared_ptr<signal_channel_detail::State> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    SignalSender(const SignalSender& other) : SignalSender(other.state_) {}
    SignalSender(SignalSender&& other) noexcept = default;
    SignalSender& operator=(const SignalSender& other) {
        if (this != &other) *this = SignalSender(other);
        return *this;
    }
    SignalSender& operator=(SignalSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SignalSender() { drop(); }

    // Sets the signal's flag and wakes the receiver; false when the receiver
    // is gone (nothing set). Allocates nothing and cannot throw.
    bool send(Signal signal) const noexcept {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            switch (signal) {
                case Signal::wake:
                    state_->wake = true;
                    break;
                case Signal::stop:
                    state_->stop = true;
                    break;
                case Signal::with_responsible:
                case Signal::without_responsible:
                    state_->form_switch = signal;
                    break;
            }
        }
        state_->ready.notify_one();
        return true;
    }

    // How many signals wait for the receiver: a wake-up, the stop and a
    // switch count one each.
    std::size_t waiting() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return std::size_t{state_->wake} + std::size_t{state_->stop} +
               std::size_t{state_->form_switch.has_value()};
    }

private:
    void drop() noexcept {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<signal_channel_detail::State> state_;
};

class SignalReceiver {
public:
    explicit SignalReceiver(std::shared_ptr<signal_channel_detail::State> state) : state_(std::move(state)) {}
    SignalReceiver(SignalReceiver&&) noexcept = default;
    SignalReceiver& operator=(SignalReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    SignalReceiver(const SignalReceiver&) = delete;
    SignalReceiver& operator=(const SignalReceiver&) = delete;
    ~SignalReceiver() { close(); }

    // Waits without a time limit: a signal, or disconnected.
    Received<Signal> recv() { return wait(std::nullopt); }

    // Waits until the deadline: a signal, timeout or disconnected.
    Received<Signal> recv_until(std::chrono::steady_clock::time_point deadline) { return wait(deadline); }

    // Never waits: a signal, empty or disconnected.
    Received<Signal> try_recv() {
        if (!state_) return {RecvStatus::disconnected, std::nullopt};
        std::lock_guard lock(state_->mutex);
        if (pending()) return take();
        return {state_->senders == 0 ? RecvStatus::disconnected : RecvStatus::empty, std::nullopt};
    }

private:
    // Caller holds the lock.
    bool pending() const { return state_->stop || state_->form_switch || state_->wake; }

    Received<Signal> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!state_) return {RecvStatus::disconnected, std::nullopt};  // moved from
        std::unique_lock lock(state_->mutex);
        auto has_news = [&] { return pending() || state_->senders == 0; };
        if (deadline) {
            if (!state_->ready.wait_until(lock, *deadline, has_news))
                return {RecvStatus::timeout, std::nullopt};
        } else {
            state_->ready.wait(lock, has_news);
        }
        if (pending()) return take();
        return {RecvStatus::disconnected, std::nullopt};
    }

    // Caller holds the lock and has seen a signal pending. The stop stays
    // set: a watcher that is told to stop stays told.
    Received<Signal> take() {
        if (state_->stop) return {RecvStatus::message, Signal::stop};
        if (state_->form_switch) {
            const Signal form_switch = *state_->form_switch;
            state_->form_switch.reset();
            return {RecvStatus::message, form_switch};
        }
        state_->wake = false;
        return {RecvStatus::message, Signal::wake};
    }

    void close() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->wake = state_->stop = false;
            state_->form_switch.reset();
        }
        state_.reset();
    }

    std::shared_ptr<signal_channel_detail::State> state_;
};

inline std::pair<SignalSender, SignalReceiver> make_signal_channel() {
    auto state = std::make_shared<signal_channel_detail::State>();
    return {SignalSender(state), SignalReceiver(state)};
}

}  // namespace sidecar
