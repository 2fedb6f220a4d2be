// CoreAudio's object-property functions and proc_name, served over the
// machine of audio_model.h. Every call is logged; a failure rule of the test
// answers before the machine is looked at.
#include "platform/substitute/core_audio.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/substitute/audio_model.h"
#include "platform/substitute/audio_state.h"
#include "platform/substitute/instrumentation.h"
#include "platform/substitute/libproc.h"

using namespace sidecar::substitute;
using namespace sidecar::substitute::audio_detail;

namespace {

AudioObjectPropertyAddress address_or_zero(const AudioObjectPropertyAddress* address) {
    return address != nullptr ? *address : AudioObjectPropertyAddress{0, 0, 0};
}

// With the lock held: logs the call and returns its status. The log keeps
// the latest calls only, so that a long-running sidecar on the substitute
// does not grow with every request.
OSStatus log_call(AudioState& state, AudioCall call, AudioObjectID object,
                  const AudioObjectPropertyAddress* address, std::uint32_t size_in, OSStatus status,
                  AudioObjectPropertyListenerProc listener = nullptr, void* client_data = nullptr) {
    if constexpr (!INSTRUMENTED) return status;
    if (state.calls.size() >= MAX_LOGGED_CALLS) {
        state.calls.erase(state.calls.begin(), state.calls.begin() + MAX_LOGGED_CALLS / 2);
    }
    state.calls.push_back(
        AudioCallRecord{call, object, address_or_zero(address), size_in, status, listener, client_data});
    return status;
}

// With the lock held: the status the call answers before the machine is
// asked, if any: a failure rule, or a missing address.
std::optional<OSStatus> early_status(AudioState& state, AudioCall call, AudioObjectID object,
                                     const AudioObjectPropertyAddress* address) {
    if (address == nullptr) return AUDIO_UNKNOWN_PROPERTY;
    return take_failure(state, call, object, address->mSelector);
}

bool is_run_loop_address(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    return object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyRunLoop &&
           address.mScope == kAudioObjectPropertyScopeGlobal &&
           address.mElement == kAudioObjectPropertyElementMain;
}

// With the lock held: the value at the address, the process's own 'rnlp'
// included.
std::optional<PropertyValue> value_at(const AudioState& state, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address) {
    if (is_run_loop_address(object, address)) return RunLoopValue{state.notification_run_loop};
    return property_value(state.machine, object, address);
}

// With the lock held: 0 when the object has the property, else why not.
OSStatus check_property(const AudioState& state, AudioObjectID object,
                        const AudioObjectPropertyAddress& address) {
    if (!object_exists(state.machine, object)) return AUDIO_BAD_OBJECT;
    if (!value_at(state, object, address)) return AUDIO_UNKNOWN_PROPERTY;
    return 0;
}

std::uint32_t byte_size(const PropertyValue& value) {
    if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value)) {
        return static_cast<std::uint32_t>(ids->size() * sizeof(AudioObjectID));
    }
    if (std::holds_alternative<std::uint32_t>(value)) return sizeof(std::uint32_t);
    if (std::holds_alternative<RunLoopValue>(value)) return sizeof(CFRunLoopRef);
    return sizeof(CFStringRef);
}

// Writes the value into the caller's buffer of *io_size bytes: as many ids as
// fit, or the whole scalar or reference when there is room for it.
OSStatus write_value(const PropertyValue& value, UInt32* io_size, void* out_data) {
    if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value)) {
        const std::size_t count = std::min<std::size_t>(ids->size(), *io_size / sizeof(AudioObjectID));
        if (count > 0) std::memcpy(out_data, ids->data(), count * sizeof(AudioObjectID));
        *io_size = static_cast<UInt32>(count * sizeof(AudioObjectID));
        return 0;
    }
    if (const auto* scalar = std::get_if<std::uint32_t>(&value)) {
        if (*io_size < sizeof(std::uint32_t)) return AUDIO_BAD_SIZE;
        std::memcpy(out_data, scalar, sizeof(std::uint32_t));
        *io_size = sizeof(std::uint32_t);
        return 0;
    }
    if (const auto* run_loop = std::get_if<RunLoopValue>(&value)) {
        if (*io_size < sizeof(CFRunLoopRef)) return AUDIO_BAD_SIZE;
        std::memcpy(out_data, &run_loop->run_loop, sizeof(CFRunLoopRef));
        *io_size = sizeof(CFRunLoopRef);
        return 0;
    }
    const BundleValue& bundle = std::get<BundleValue>(value);
    if (*io_size < sizeof(CFStringRef)) return AUDIO_BAD_SIZE;
    CFStringRef string = nullptr;  // a new reference, released by the caller
    if (bundle.not_a_string) {
        string = reinterpret_cast<CFStringRef>(create_number_i32(0));
    } else if (bundle.unconvertible) {
        string = create_unconvertible_string(static_cast<CFIndex>(bundle.text ? bundle.text->size() : 8));
    } else if (bundle.text) {
        string = create_string(*bundle.text);
    }
    std::memcpy(out_data, &string, sizeof(CFStringRef));
    *io_size = sizeof(CFStringRef);
    return 0;
}

bool same_listener(const AudioListener& l, AudioObjectID object, const AudioObjectPropertyAddress& address,
                   AudioObjectPropertyListenerProc listener, void* client_data) {
    return l.object == object && l.address.mSelector == address.mSelector &&
           l.address.mScope == address.mScope && l.address.mElement == address.mElement &&
           l.listener == listener && l.client_data == client_data;
}

}  // namespace

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    bool has = !early_status(state, AudioCall::has_property, object, address) &&
               check_property(state, object, *address) == 0;
    log_call(state, AudioCall::has_property, object, address, 0, has ? 1 : 0);
    return has ? 1 : 0;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32, const void*, UInt32* out_size) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    const AudioCall call = AudioCall::get_data_size;
    if (auto status = early_status(state, call, object, address))
        return log_call(state, call, object, address, 0, *status);
    if (out_size == nullptr) return log_call(state, call, object, address, 0, AUDIO_BAD_SIZE);
    if (OSStatus status = check_property(state, object, *address))
        return log_call(state, call, object, address, 0, status);
    *out_size = byte_size(*value_at(state, object, *address));
    return log_call(state, call, object, address, 0, 0);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* io_size, void* out_data) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    const AudioCall call = AudioCall::get_data;
    const std::uint32_t size_in = io_size != nullptr ? *io_size : 0;
    if (auto status = early_status(state, call, object, address)) {
        return log_call(state, call, object, address, size_in, *status);
    }
    if (io_size == nullptr || out_data == nullptr)
        return log_call(state, call, object, address, size_in, AUDIO_BAD_SIZE);
    if (OSStatus status = check_property(state, object, *address)) {
        return log_call(state, call, object, address, size_in, status);
    }
    const OSStatus status = write_value(*value_at(state, object, *address), io_size, out_data);
    return log_call(state, call, object, address, size_in, status);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 data_size, const void* data) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    const AudioCall call = AudioCall::set_data;
    if (auto status = early_status(state, call, object, address))
        return log_call(state, call, object, address, data_size, *status);
    if (OSStatus status = check_property(state, object, *address))
        return log_call(state, call, object, address, data_size, status);
    if (!is_run_loop_address(object, *address))
        return log_call(state, call, object, address, data_size, AUDIO_ILLEGAL_OPERATION);
    if (data_size != sizeof(CFRunLoopRef) || data == nullptr)
        return log_call(state, call, object, address, data_size, AUDIO_BAD_SIZE);
    std::memcpy(&state.notification_run_loop, data, sizeof(CFRunLoopRef));
    return log_call(state, call, object, address, data_size, 0);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    const AudioCall call = AudioCall::add_listener;
    const auto logged = [&](OSStatus status) {
        return log_call(state, call, object, address, 0, status, listener, client_data);
    };
    if (auto status = early_status(state, call, object, address)) return logged(*status);
    if (listener == nullptr) return logged(AUDIO_UNKNOWN_PROPERTY);
    if (OSStatus status = check_property(state, object, *address)) return logged(status);
    state.listeners.push_back(AudioListener{object, *address, listener, client_data});
    return logged(0);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    const AudioCall call = AudioCall::remove_listener;
    const auto logged = [&](OSStatus status) {
        return log_call(state, call, object, address, 0, status, listener, client_data);
    };
    if (auto status = early_status(state, call, object, address)) return logged(*status);
    auto it = std::find_if(state.listeners.begin(), state.listeners.end(), [&](const AudioListener& l) {
        return same_listener(l, object, *address, listener, client_data);
    });
    if (it == state.listeners.end())
        return logged(object_exists(state.machine, object) ? AUDIO_UNKNOWN_PROPERTY : AUDIO_BAD_OBJECT);
    state.listeners.erase(it);
    return logged(0);
}

int proc_name(int pid, void* buffer, std::uint32_t buffer_size) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    const auto pid_id = static_cast<AudioObjectID>(pid);
    const auto logged = [&](int length) {
        log_call(state, AudioCall::proc_name, pid_id, nullptr, buffer_size, length);
        return length;
    };
    if (take_failure(state, AudioCall::proc_name, pid_id, 0)) return logged(0);
    auto it = state.machine.names.find(pid);
    if (it == state.machine.names.end() || buffer == nullptr) return logged(0);
    const std::size_t length = std::min<std::size_t>(it->second.size(), buffer_size);
    std::memcpy(buffer, it->second.data(), length);
    return logged(static_cast<int>(length));
}

int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) {
    AudioState& state = audio_state();
    std::lock_guard lock(state.mutex);
    if (buffer == nullptr || buffersize < PROC_PIDPATHINFO_SIZE || buffersize > PROC_PIDPATHINFO_MAXSIZE)
        return 0;
    auto it = state.executable_paths.find(pid);
    if (it == state.executable_paths.end() || it->second.size() >= buffersize) return 0;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return static_cast<int>(it->second.size());
}

}  // extern "C"
