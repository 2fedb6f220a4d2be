// Inside the audio substitute: the one shared state behind audio_model.h and
// the C functions of core_audio.cpp, and the reading of a property's value
// out of the machine. Not for tests; they use audio_model.h.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/substitute/audio_model.h"

namespace sidecar::substitute::audio_detail {

struct FailureRule {
    AudioCall call;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    OSStatus status;
    std::optional<int> remaining;  // none: until cleared
};

struct AudioState {
    std::mutex mutex;  // guards every field
    AudioMachine machine;
    std::vector<AudioListener> listeners;
    std::vector<FailureRule> rules;
    std::vector<AudioCallRecord> calls;
    std::map<int, std::string> executable_paths;
    std::size_t listener_calls = 0;
    std::size_t held_notifications = 0;
    // 'rnlp': where notifications go; the process's main run loop until the
    // process sets it. Kept across reset_audio.
    CFRunLoopRef notification_run_loop = main_run_loop();

    // A reference that stands for the main run loop; never dereferenced.
    static CFRunLoopRef main_run_loop() {
        static char stand_in;
        return reinterpret_cast<CFRunLoopRef>(&stand_in);
    }
};

// The state, created on first use and never destroyed, so that a thread
// still calling at exit finds it.
AudioState& audio_state();

// With the lock held: the status of the newest rule for the call, counting
// it down; none when no rule applies.
std::optional<OSStatus> take_failure(AudioState& state, AudioCall call, AudioObjectID object,
                                     AudioObjectPropertySelector selector);

// What 'pbid' holds.
struct BundleValue {
    std::optional<std::string> text;
    bool unconvertible = false;
    bool not_a_string = false;
    friend bool operator==(const BundleValue&, const BundleValue&) = default;
};

// What 'rnlp' holds.
struct RunLoopValue {
    CFRunLoopRef run_loop = nullptr;
    friend bool operator==(const RunLoopValue&, const RunLoopValue&) = default;
};

using PropertyValue = std::variant<std::vector<AudioObjectID>, std::uint32_t, BundleValue, RunLoopValue>;

// The value at the address, or none when the object does not exist or has no
// such property: selectors only on their kind of object; 'stm#' in the
// global, input or output scope, every other one in the global scope only;
// element main only.
std::optional<PropertyValue> property_value(const AudioMachine& machine, AudioObjectID object,
                                            const AudioObjectPropertyAddress& address);

// Whether the object exists: the system object, a device or a process.
bool object_exists(const AudioMachine& machine, AudioObjectID object);

// Calls each listener with its own object and address, in order, from a new
// thread that it joins, or, while 'rnlp' is not NULL, holds them for the
// main run loop; the lock must not be held. Counts the calls.
void call_listeners(const std::vector<AudioListener>& listeners);

}  // namespace sidecar::substitute::audio_detail
