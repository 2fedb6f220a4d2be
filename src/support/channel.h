// An unbounded first-in first-out channel between threads: any number of
// senders, one receiver.
//
// A send never blocks and never waits for the receiver; it fails only when
// the receiver is gone. The receiver waits with or without a deadline, or
// takes a message without waiting, and learns when every sender is gone.
// Senders are copyable (each copy counts as a sender); the receiver is
// move-only; a moved-from receiver reports disconnected. All operations are
// safe to call from any thread.
//
// A merging channel (make_merging_channel) takes a message equal to one
// that still waits as delivered without queueing it again: messages that
// mean no more when repeated (wake-ups) then cannot pile up while the
// receiver is busy, and the queue holds each distinct message at most once.
// Everything else is as above, order included.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sidecar {

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Set in a merging channel: whether a message equal to this one waits.
    bool (*waits_already)(const std::deque<T>& queue, const T& message) = nullptr;
};

}  // namespace channel_detail

enum class RecvStatus { message, timeout, empty, disconnected };

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> message;  // set exactly when status is message
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Queues the message (in a merging channel, unless an equal one waits);
    // false when the receiver is gone (nothing queued).
    bool send(T message) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            // The receiver has been told of the one that waits.
            if (state_->waits_already && state_->waits_already(state_->queue, message)) return true;
            state_->queue.push_back(std::move(message));
        }
        state_->ready.notify_one();
        return true;
    }

    // How many messages wait for the receiver.
    std::size_t waiting() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    void drop() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits without a time limit: a message, or disconnected.
    Received<T> recv() { return wait(std::nullopt); }

    // Waits until the deadline: a message, timeout or disconnected.
    Received<T> recv_until(std::chrono::steady_clock::time_point deadline) { return wait(deadline); }

    // Never waits: a message, empty or disconnected.
    Received<T> try_recv() {
        if (!state_) return {RecvStatus::disconnected, std::nullopt};
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) return take();
        return {state_->senders == 0 ? RecvStatus::disconnected : RecvStatus::empty, std::nullopt};
    }

private:
    Received<T> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!state_) return {RecvStatus::disconnected, std::nullopt};  // moved from
        std::unique_lock lock(state_->mutex);
        auto has_news = [&] { return !state_->queue.empty() || state_->senders == 0; };
        if (deadline) {
            if (!state_->ready.wait_until(lock, *deadline, has_news))
                return {RecvStatus::timeout, std::nullopt};
        } else {
            state_->ready.wait(lock, has_news);
        }
        if (!state_->queue.empty()) return take();
        return {RecvStatus::disconnected, std::nullopt};
    }

    // Caller holds the lock and has seen a message queued.
    Received<T> take() {
        Received<T> received{RecvStatus::message, std::move(state_->queue.front())};
        state_->queue.pop_front();
        return received;
    }

    void close() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// T must be equality comparable.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_merging_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->waits_already = [](const std::deque<T>& queue, const T& message) {
        return std::find(queue.begin(), queue.end(), message) != queue.end();
    };
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sidecar
