// CoreAudioSource: the ActivitySource that asks the macOS audio system which
// processes (per_app mode) or devices (device_only mode) capture audio, and
// keeps change listeners registered on the device list, on every device's
// input streams (a device can gain its first one while the list stays as it
// is: an interface switched to another mode, an aggregate device edited),
// on whether every input-capable device runs and, in per_app mode, on the
// process list and every process object's capture state (a capture on a
// device that already runs, such as a duplex headset whose speaker plays,
// changes nothing else), so that the watcher is woken when that may change.
//
// Every listener uses element main, scope global (the input streams': scope
// input), on_property_changed (the restart's: on_service_restarted) and the
// client data of the source's WakeSender record. Each is held as a
// ListenerRegistration in registration order: the system object's first
// (the device list, made when the source is opened, then the service
// restart and the process list; never pruned), then those the scans make. A
// device's input-stream listener is removed when it leaves the list, its
// running-state listener when it stops being an input device, a process
// object's when it leaves the list; the rest, in order, when the source is
// destroyed, before the record is given back.
//
// When the audio service restarts it forgets every listener its clients
// added. The source hears of it ('srst'), and its next scan registers
// everything again before it looks.
//
// Threads: open runs on the main thread; the source is then used and
// destroyed on the watcher thread alone and takes no lock.
// on_property_changed runs on threads of the audio system and touches
// nothing but its client data's WakeSender.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/activity_source.h"
#include "platform/macos/listener_registration.h"
#include "platform/macos/platform.h"
#include "platform/macos/wake_sender.h"
#include "platform/mic_activity_mode.h"

namespace sidecar {

// How long the watcher may wait for a wake-up while processes capture audio
// in per_app mode: a process that stops on a device that keeps running is
// noticed only by looking again.
inline constexpr std::chrono::milliseconds ACTIVE_POLL_INTERVAL{1000};

inline constexpr std::string_view LISTENER_REFUSED_TEXT =
    "CoreAudio wouldn't report changes in microphone use";

// The listener procedure: sends Signal::wake through the WakeSender its
// client data points to and returns 0. The object and addresses are not
// looked at. It runs on the audio system's thread, where nothing may unwind
// and nothing should wait: it cannot throw and allocates nothing.
OSStatus on_property_changed(AudioObjectID object, UInt32 address_count,
                             const AudioObjectPropertyAddress* addresses, void* client_data) noexcept;

// The listener procedure of the service-restart notification: notes the
// restart in the WakeSender its client data points to, which also wakes,
// and returns 0; as on_property_changed, it cannot throw and allocates
// nothing.
OSStatus on_service_restarted(AudioObjectID object, UInt32 address_count,
                              const AudioObjectPropertyAddress* addresses, void* client_data) noexcept;

class CoreAudioSource final : public ActivitySource {
public:
    // A source in the given mode whose wake-ups go through wake, with its
    // device-list listener registered, after making sure that notifications
    // arrive on the audio system's own thread (notification_thread.h);
    // LISTENER_REFUSED_TEXT when the audio system refuses either.
    static Expected<std::unique_ptr<CoreAudioSource>, std::string> open(SignalSender wake,
                                                                        MicActivityMode mode);

    CoreAudioSource(const CoreAudioSource&) = delete;
    CoreAudioSource& operator=(const CoreAudioSource&) = delete;
    // Removes every registration, in order, then gives the WakeSender record
    // back.
    ~CoreAudioSource() override;

    // Device pass, then (per_app) process pass. Never fails: a failed call
    // narrows the answer.
    ActivitySnapshot snapshot() override;

    // From the next snapshot on, each capturing process also carries the
    // process the system holds responsible for it (responsible_identity).
    void set_responsible_lookup(bool enabled) override {
        find_responsible_ = enabled;
        if (!enabled) process_pids_.clear();
    }

    // ACTIVE_POLL_INTERVAL when per_app and the snapshot is active; else none.
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot& snapshot) const override;

    // What the tests look at.
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> registrations_for_testing() const;
    const std::unordered_set<AudioObjectID>& listened_devices_for_testing() const {
        return listened_devices_;
    }
    WakeSender* wake_sender_for_testing() const { return wake_sender_.get(); }

private:
    CoreAudioSource(WakeSenderLease wake_sender, bool per_app);

    // Registers a listener on (object, selector, scope) and keeps it on
    // success.
    bool add_listener(AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyListenerProc procedure = on_property_changed,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    // Registers each system-object listener that is missing: the device
    // list, the service restart and (per_app) the process list.
    void listen_to_system();
    // After a restart of the audio service, which has dropped them: removes
    // every registration (in order, statuses ignored) and forgets the
    // devices, so that the scan registers everything again.
    void forget_registrations();
    // Registers selector's listener on object unless listened holds it.
    void listen_to(AudioObjectID object, AudioObjectPropertySelector selector,
                   std::unordered_set<AudioObjectID>& listened,
                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    // Removes selector's listeners, and forgets the objects of listened,
    // that are not among present.
    void prune(const std::vector<AudioObjectID>& present, AudioObjectPropertySelector selector,
               std::unordered_set<AudioObjectID>& listened);
    bool read_devices();
    std::vector<AppInfo> read_processes();
    // The process the system holds responsible for app (itself where it has
    // no other): its pid from the responsibility lookup (weak; without it,
    // app's own), its name from proc_name, its bundle identifier from its
    // process object among processes where it has one, else from the
    // application bundle that holds its executable, else a copy of the
    // name.
    ProcessIdentity responsible_identity(const AppInfo& app, const std::vector<AudioObjectID>& processes);
    // The process object among processes whose pid is pid, if any: its pid
    // read again to be sure, the others' taken from process_pids_ where
    // they were read before.
    std::optional<AudioObjectID> process_object_of(std::uint32_t pid,
                                                   const std::vector<AudioObjectID>& processes);

    WakeSenderLease wake_sender_;
    bool per_app_;
    bool find_responsible_ = false;
    std::vector<ListenerRegistration> registrations_;
    // Devices that carry this source's input-stream listener, those that
    // carry its running-state listener, and process objects that carry its
    // capture-state listener (per_app only).
    std::unordered_set<AudioObjectID> listened_stream_lists_;
    std::unordered_set<AudioObjectID> listened_devices_;
    std::unordered_set<AudioObjectID> listened_processes_;
    // In the responsible form: the pid each process object of the list was
    // last read with, so that finding a responsible process's object does
    // not ask every object of the list at every scan.
    std::unordered_map<AudioObjectID, std::uint32_t> process_pids_;
};

}  // namespace sidecar
