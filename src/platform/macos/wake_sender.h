// WakeSender: the record that carries a watcher's signal-channel sender to
// the audio listener procedure, handed to the audio system as the client
// data of every listener the watcher registers.
//
// The audio system may deliver a notification after its listener was
// removed, so a record must stay valid after its watcher is gone. Records
// are therefore never destroyed: they live in one process-wide pool (made on
// first use and kept until the process ends) and are reused. A
// WakeSenderLease takes a free record (or makes one) and installs the
// watcher's sender; when the lease ends, after the watcher has removed its
// listeners, it drops the sender (so the channel sees that sender gone) and
// returns the record to the pool. A late notification then finds either no
// sender, and has no effect, or the sender of a newer watcher, and costs that
// watcher one extra scan. The pool never holds more records than there were
// watchers alive at one time.
//
// Threads: wake may be called from any thread (an audio system's thread
// above all), also while a lease ends on another. It waits for nothing but
// the signal channel's own short lock: the record hands its sender over
// through two atomics, and a lease that ends waits (on its own thread) for
// the wake-ups that are using its sender to finish before it drops it. A
// lease is made where its source is opened (the main thread) and ended
// where the source is destroyed (the watcher thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/activity_source.h"
#include "support/signal_channel.h"

namespace sidecar {

class WakeSender {
public:
    // Sends Signal::wake through the installed sender, if there is one;
    // ignores whether the send succeeded. Never blocks on the receiver, and
    // allocates nothing: it takes no lock but the channel's, to set a flag.
    void wake() noexcept;

    // Notes that the audio service has restarted, then wakes, as wake does.
    void note_restart() noexcept;

    // Whether a restart was noted since the last call; clears the note.
    bool take_restart();

    // Whether a sender is installed.
    bool has_sender_for_testing() const;

    // How many records the pool has made since the process started.
    static std::size_t records_made_for_testing();

private:
    friend class WakeSenderLease;

    // Takes a free record from the pool (the one given back last comes
    // first), or makes a new one, and installs sender in it.
    static WakeSender* acquire(SignalSender sender);

    // Drops the record's sender and returns it to the pool. The record stays
    // valid for late notifications. Null is ignored.
    static void release(WakeSender* record);

    // The sender, written only while `installed_` is null and no wake-up is
    // under way; `installed_` points to it while it may be used.
    std::optional<SignalSender> sender_;
    std::atomic<const SignalSender*> installed_{nullptr};
    std::atomic<int> wakes_under_way_{0};  // wake-ups using the installed sender
    std::atomic<bool> restarted_{false};
};

// A record held for the life of one watcher: acquired on construction,
// released on destruction. Move-only.
class WakeSenderLease {
public:
    explicit WakeSenderLease(SignalSender sender) : record_(WakeSender::acquire(std::move(sender))) {}
    WakeSenderLease(WakeSenderLease&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    WakeSenderLease& operator=(WakeSenderLease&& other) noexcept {
        if (this != &other) {
            WakeSender::release(record_);
            record_ = std::exchange(other.record_, nullptr);
        }
        return *this;
    }
    WakeSenderLease(const WakeSenderLease&) = delete;
    WakeSenderLease& operator=(const WakeSenderLease&) = delete;
    ~WakeSenderLease() { WakeSender::release(record_); }

    // The record, for the client data of listeners; null once moved from.
    WakeSender* get() const { return record_; }

private:
    WakeSender* record_;
};

}  // namespace sidecar
