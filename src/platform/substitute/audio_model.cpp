// The audio machine's state, the reading of property values out of it, and
// the functions tests drive it with.
#include "platform/substitute/audio_model.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/substitute/audio_state.h"
#include "platform/substitute/instrumentation.h"

namespace sidecar::substitute {

namespace audio_detail {

namespace {

const AudioDevice* find_device(const AudioMachine& machine, AudioObjectID id) {
    for (const AudioDevice& device : machine.devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

const AudioProcess* find_process(const AudioMachine& machine, AudioObjectID id) {
    for (const AudioProcess& process : machine.processes) {
        if (process.id == id) return &process;
    }
    return nullptr;
}

// Stream ids are made up from the device id; nobody asks them anything. The
// output streams' ids start after room for the input streams', so that one
// direction gaining a stream leaves the other's ids as they were.
constexpr std::uint32_t FIRST_OUTPUT_STREAM = 50;

void append_streams(std::vector<AudioObjectID>& ids, AudioObjectID device, std::uint32_t first,
                    std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) ids.push_back(device * 100 + 1 + first + i);
}

}  // namespace

AudioState& audio_state() {
    static AudioState* const state = [] {
        auto* created = new AudioState;
        created->machine = idle_audio_machine();
        return created;
    }();
    return *state;
}

std::optional<OSStatus> take_failure(AudioState& state, AudioCall call, AudioObjectID object,
                                     AudioObjectPropertySelector selector) {
    if constexpr (!INSTRUMENTED) return std::nullopt;
    for (auto it = state.rules.rbegin(); it != state.rules.rend(); ++it) {
        if (it->call != call || it->object != object) continue;
        if (call != AudioCall::proc_name && it->selector != selector) continue;
        const OSStatus status = it->status;
        if (it->remaining && --*it->remaining <= 0) state.rules.erase(std::next(it).base());
        return status;
    }
    return std::nullopt;
}

bool object_exists(const AudioMachine& machine, AudioObjectID object) {
    return object == kAudioObjectSystemObject || find_device(machine, object) != nullptr ||
           find_process(machine, object) != nullptr;
}

std::optional<PropertyValue> property_value(const AudioMachine& machine, AudioObjectID object,
                                            const AudioObjectPropertyAddress& address) {
    if (address.mElement != kAudioObjectPropertyElementMain) return std::nullopt;
    const AudioObjectPropertySelector selector = address.mSelector;
    const AudioObjectPropertyScope scope = address.mScope;

    if (selector == kAudioDevicePropertyStreams) {
        const AudioDevice* device = find_device(machine, object);
        if (device == nullptr) return std::nullopt;
        std::vector<AudioObjectID> streams;
        if (scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeGlobal) {
            append_streams(streams, device->id, 0, device->input_streams);
        }
        if (scope == kAudioObjectPropertyScopeOutput || scope == kAudioObjectPropertyScopeGlobal) {
            append_streams(streams, device->id, FIRST_OUTPUT_STREAM, device->output_streams);
        }
        if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput &&
            scope != kAudioObjectPropertyScopeGlobal) {
            return std::nullopt;
        }
        return streams;
    }
    if (scope != kAudioObjectPropertyScopeGlobal) return std::nullopt;

    if (object == kAudioObjectSystemObject) {
        std::vector<AudioObjectID> ids;
        if (selector == kAudioHardwarePropertyDevices) {
            for (const AudioDevice& device : machine.devices) ids.push_back(device.id);
            return ids;
        }
        if (selector == kAudioHardwarePropertyProcessObjectList && machine.has_process_list) {
            for (const AudioProcess& process : machine.processes) ids.push_back(process.id);
            return ids;
        }
        // A pseudo-property, there to be listened to; reads as 0.
        if (selector == kAudioHardwarePropertyServiceRestarted) return std::uint32_t{0};
        return std::nullopt;
    }
    if (const AudioDevice* device = find_device(machine, object)) {
        if (selector == kAudioDevicePropertyDeviceIsRunningSomewhere) return device->running;
        return std::nullopt;
    }
    if (const AudioProcess* process = find_process(machine, object)) {
        if (selector == kAudioProcessPropertyIsRunningInput && !process->running_input_missing)
            return process->running_input;
        if (selector == kAudioProcessPropertyPID) return static_cast<std::uint32_t>(process->pid);
        if (selector == kAudioProcessPropertyBundleID) {
            return BundleValue{process->bundle_id, process->bundle_id_unconvertible,
                               process->bundle_id_not_a_string};
        }
    }
    return std::nullopt;
}

void call_listeners(const std::vector<AudioListener>& listeners) {
    if (listeners.empty()) return;
    {
        AudioState& state = audio_state();
        std::lock_guard lock(state.mutex);
        if (state.notification_run_loop != nullptr) {
            // Queued for a run loop that never runs: as good as lost.
            if constexpr (INSTRUMENTED) state.held_notifications += listeners.size();
            return;
        }
    }
    // A procedure that throws ends the process, as when an exception meets
    // the audio system's own frames.
    const auto call_all = [&listeners]() noexcept {
        for (const AudioListener& l : listeners) l.listener(l.object, 1, &l.address, l.client_data);
    };
    try {
        std::thread caller(call_all);
        caller.join();
    } catch (const std::system_error&) {
        call_all();  // no thread to be had: the calls still happen, on this one
    }
    if constexpr (INSTRUMENTED) {
        AudioState& state = audio_state();
        std::lock_guard lock(state.mutex);
        state.listener_calls += listeners.size();
    }
}

}  // namespace audio_detail

using namespace audio_detail;

namespace {

// The properties whose change a listener can hear, per kind of object.
constexpr AudioObjectPropertySelector SYSTEM_SELECTORS[] = {kAudioHardwarePropertyDevices,
                                                            kAudioHardwarePropertyProcessObjectList};
constexpr AudioObjectPropertySelector DEVICE_SELECTORS[] = {kAudioDevicePropertyStreams,
                                                            kAudioDevicePropertyDeviceIsRunningSomewhere};
constexpr AudioObjectPropertySelector PROCESS_SELECTORS[] = {
    kAudioProcessPropertyIsRunningInput, kAudioProcessPropertyPID, kAudioProcessPropertyBundleID};

struct PropertyKey {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
};

constexpr AudioObjectPropertyScope STREAM_SCOPES[] = {
    kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeGlobal};

bool value_differs(const AudioMachine& before, const AudioMachine& after, AudioObjectID object,
                   AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    return property_value(before, object, address) != property_value(after, object, address);
}

// Whether the property's value in the key's scope differs between the two
// machines; a property that appears or disappears counts as changed. A
// device's streams change in the global scope, which lists them all,
// whenever they change in the input or the output scope: the same total can
// hide a move between the two.
bool changed(const AudioMachine& before, const AudioMachine& after, PropertyKey key) {
    if (key.selector == kAudioDevicePropertyStreams && key.scope == kAudioObjectPropertyScopeGlobal) {
        for (AudioObjectPropertyScope scope : STREAM_SCOPES) {
            if (value_differs(before, after, key.object, key.selector, scope)) return true;
        }
        return false;
    }
    return value_differs(before, after, key.object, key.selector, key.scope);
}

std::vector<PropertyKey> changed_properties(const AudioMachine& before, const AudioMachine& after) {
    const AudioObjectPropertyScope GLOBAL = kAudioObjectPropertyScopeGlobal;
    std::vector<PropertyKey> keys;
    for (AudioObjectPropertySelector selector : SYSTEM_SELECTORS)
        keys.push_back({kAudioObjectSystemObject, selector, GLOBAL});
    for (const AudioMachine* machine : {&before, &after}) {
        for (const AudioDevice& device : machine->devices) {
            for (AudioObjectPropertySelector selector : DEVICE_SELECTORS) {
                if (selector != kAudioDevicePropertyStreams) {
                    keys.push_back({device.id, selector, GLOBAL});
                    continue;
                }
                for (AudioObjectPropertyScope scope : STREAM_SCOPES)
                    keys.push_back({device.id, selector, scope});
            }
        }
        for (const AudioProcess& process : machine->processes) {
            for (AudioObjectPropertySelector selector : PROCESS_SELECTORS)
                keys.push_back({process.id, selector, GLOBAL});
        }
    }
    std::vector<PropertyKey> result;
    for (const PropertyKey& key : keys) {
        const bool seen = std::any_of(result.begin(), result.end(), [&](const PropertyKey& k) {
            return k.object == key.object && k.selector == key.selector && k.scope == key.scope;
        });
        if (!seen && changed(before, after, key)) result.push_back(key);
    }
    return result;
}

// With the lock held: the listeners registered on (object, selector) in the
// scope given, or in any scope when there is none.
std::vector<AudioListener> listeners_of(const AudioState& state, AudioObjectID object,
                                        AudioObjectPropertySelector selector,
                                        std::optional<AudioObjectPropertyScope> scope = std::nullopt) {
    std::vector<AudioListener> found;
    for (const AudioListener& l : state.listeners) {
        if (l.object == object && l.address.mSelector == selector && (!scope || l.address.mScope == *scope))
            found.push_back(l);
    }
    return found;
}

}  // namespace

AudioMachine idle_audio_machine() {
    AudioMachine machine;
    machine.devices.push_back(AudioDevice{IDLE_INPUT_DEVICE, 1, 0, 0});
    return machine;
}

void reset_audio(AudioMachine machine) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    state.machine = std::move(machine);
    state.listeners.clear();
    state.rules.clear();
    state.calls.clear();
    state.executable_paths.clear();
    state.listener_calls = 0;
    state.held_notifications = 0;
}

void set_executable_paths(std::map<int, std::string> paths) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    state.executable_paths = std::move(paths);
}

AudioMachine audio_machine() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    return state.machine;
}

void change_audio(const std::function<void(AudioMachine&)>& edit) {
    AudioState& state = audio_state();
    std::vector<AudioListener> to_call;
    {
        std::lock_guard lock(state.mutex);
        const AudioMachine before = state.machine;
        edit(state.machine);
        const AudioMachine& after = state.machine;
        std::erase_if(state.listeners,
                      [&](const AudioListener& l) { return !object_exists(after, l.object); });
        for (const PropertyKey& key : changed_properties(before, after)) {
            std::vector<AudioListener> found = listeners_of(state, key.object, key.selector, key.scope);
            to_call.insert(to_call.end(), found.begin(), found.end());
        }
    }
    call_listeners(to_call);
}

void notify_audio(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioState& state = audio_state();
    std::vector<AudioListener> to_call;
    {
        std::lock_guard lock(state.mutex);
        to_call = listeners_of(state, object, selector);
    }
    call_listeners(to_call);
}

void restart_audio_service() {
    AudioState& state = audio_state();
    std::vector<AudioListener> to_call;
    {
        std::lock_guard lock(state.mutex);
        std::erase_if(state.listeners, [](const AudioListener& l) {
            return l.object != kAudioObjectSystemObject ||
                   l.address.mSelector != kAudioHardwarePropertyServiceRestarted;
        });
        to_call = state.listeners;
    }
    call_listeners(to_call);
}

#if defined(SIDECAR_SUBSTITUTE_INSTRUMENTED)
void fail_audio_call(AudioCall call, AudioObjectID object, AudioObjectPropertySelector selector,
                     OSStatus status, std::optional<int> times) {
    if (times && *times <= 0) return;
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    state.rules.push_back(FailureRule{call, object, selector, status, times});
}

void clear_audio_failures() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    state.rules.clear();
}

std::vector<AudioCallRecord> audio_calls() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    return state.calls;
}

void clear_audio_calls() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    state.calls.clear();
}

std::size_t audio_listener_calls() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    return state.listener_calls;
}

std::size_t held_audio_notifications() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    return state.held_notifications;
}

#endif

std::vector<AudioListener> audio_listeners() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    return state.listeners;
}

bool audio_notifications_on_own_thread() {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    return state.notification_run_loop == nullptr;
}

}  // namespace sidecar::substitute
