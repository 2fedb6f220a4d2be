// CoreAudioSource: the ActivitySource that asks the macOS audio system which
// processes (per_app mode) or devices (device_only mode) capture audio, and
// keeps change listeners registered on the device list and on every
// input-capable device, so that the watcher is woken when that may change.
//
// Every listener uses scope global, element main, on_property_changed and
// the client data wake_sender.get(); each one is recorded in registrations
// when it is made, and removed when its device stops being an input device
// or, in registration order, when the source is destroyed.
// The watcher registers the first one (the system object's device list)
// right after creating the source; the scans register the rest.
//
// Threads: the source is made, used and destroyed on the watcher thread
// alone and takes no lock. on_property_changed runs on threads of the audio
// system and touches nothing but its client data's WakeSender.
#pragma once

#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/macos/activity_source.h"
#include "platform/macos/platform.h"
#include "platform/macos/wake_sender.h"

namespace sidecar {

// How long the watcher may wait for a wake-up while processes capture audio
// in per_app mode: a process that stops on a device that keeps running is
// noticed only by looking again.
inline constexpr std::chrono::milliseconds ACTIVE_POLL_INTERVAL{1000};

// The listener procedure: sends false through the WakeSender its client data
// points to and returns 0. The object and addresses are not looked at.
OSStatus on_property_changed(AudioObjectID object, UInt32 address_count,
                             const AudioObjectPropertyAddress* addresses, void* client_data);

class CoreAudioSource final : public ActivitySource {
public:
    // Holds no listener yet.
    CoreAudioSource(WakeSenderLease wake_sender, bool per_app);
    CoreAudioSource(const CoreAudioSource&) = delete;
    CoreAudioSource& operator=(const CoreAudioSource&) = delete;
    // Removes every listener of registrations, in order, then gives the
    // WakeSender record back.
    ~CoreAudioSource() override;

    // Device pass, then (per_app) process pass. Never fails: a failed call
    // narrows the answer.
    ActivitySnapshot snapshot() override;

    // ACTIVE_POLL_INTERVAL when per_app and the snapshot is active; else none.
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot& snapshot) const override;

    // Registers a listener on (object, selector) and records it on success.
    // The watcher makes its device-list listener with this.
    bool add_listener(AudioObjectID object, AudioObjectPropertySelector selector);

    // One entry per listener this source registered and still tracks. The
    // system object's device-list entry comes first and is never pruned.
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> registrations;
    // Devices that carry this source's running-state listener.
    std::unordered_set<AudioObjectID> listened_devices;
    WakeSenderLease wake_sender;
    bool per_app;

private:
    void remove_listener(AudioObjectID object, AudioObjectPropertySelector selector) const;
    bool read_devices();
    std::vector<AppInfo> read_processes() const;
};

}  // namespace sidecar
