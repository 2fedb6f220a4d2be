#include "platform/macos/core_audio_source.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/macos/audio_properties.h"
#include "platform/macos/cf_ref.h"
#include "platform/macos/four_char_codes.h"
#include "support/utf8.h"

namespace sidecar {

namespace {

// proc_name's buffer: the longest name it hands out.
constexpr std::uint32_t NAME_BUFFER_SIZE = 256;

// The process's name, as the system library gives it; empty when it gives
// none.
std::string process_name(std::uint32_t pid) {
    char buffer[NAME_BUFFER_SIZE] = {};
    const int length = proc_name(static_cast<int>(pid), buffer, NAME_BUFFER_SIZE);
    if (length <= 0) return {};
    const auto size = std::min(static_cast<std::size_t>(length), sizeof(buffer));
    return decode_utf8_lossy(std::string_view(buffer, size));
}

// The string's text in UTF-8; none when it does not convert.
std::optional<std::string> string_text(CFStringRef string) {
    const CFIndex length = CFStringGetLength(string);
    const CFIndex maximum = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8);
    if (maximum < 0) return std::nullopt;  // kCFNotFound: too long to say
    const CFIndex capacity = maximum + 1;
    std::string buffer(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8)) return std::nullopt;
    return decode_utf8_lossy(std::string_view(buffer.c_str()));  // up to the first zero byte
}

// The bundle identifier's text; empty when there is none or it does not
// convert.
std::string bundle_identifier(AudioObjectID process) {
    const CFRef<CFStringRef> string = read_string(process, kAudioProcessPropertyBundleID);
    if (!string) return {};
    return string_text(string.get()).value_or(std::string());
}

}  // namespace

OSStatus on_property_changed(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
    if (client_data != nullptr) static_cast<WakeSender*>(client_data)->wake();
    return 0;
}

CoreAudioSource::CoreAudioSource(WakeSenderLease wake_sender, bool per_app)
    : wake_sender(std::move(wake_sender)), per_app(per_app) {}

CoreAudioSource::~CoreAudioSource() {
    for (const auto& [object, selector] : registrations) remove_listener(object, selector);
}

void CoreAudioSource::remove_listener(AudioObjectID object, AudioObjectPropertySelector selector) const {
    const AudioObjectPropertyAddress address = property_address(selector);
    // Nothing to do about a refusal: the device may be gone already.
    static_cast<void>(AudioObjectRemovePropertyListener(object, &address, on_property_changed, wake_sender.get()));
}

bool CoreAudioSource::add_listener(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = property_address(selector);
    if (AudioObjectAddPropertyListener(object, &address, on_property_changed, wake_sender.get()) != 0)
        return false;
    registrations.emplace_back(object, selector);
    return true;
}

// Keeps a listener on every input device, forgets the others, and tells
// whether any input device is running.
bool CoreAudioSource::read_devices() {
    std::vector<AudioObjectID> inputs;
    for (AudioObjectID device : read_id_list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                             kAudioObjectPropertyScopeGlobal)) {
        if (!read_id_list(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).empty()) {
            inputs.push_back(device);
        }
    }

    bool running = false;
    for (AudioObjectID device : inputs) {
        // A refused registration is tried again at the next scan.
        if (!listened_devices.contains(device) &&
            add_listener(device, kAudioDevicePropertyDeviceIsRunningSomewhere)) {
            listened_devices.insert(device);
        }
        const std::optional<UInt32> value = read_uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere);
        if (value && *value != 0) running = true;
    }

    // A device that is no longer an input device loses its listener, with
    // the audio system as well as here, so that no registration outlives its
    // record; if the device returns, it is registered anew.
    const auto is_input = [&](AudioObjectID id) {
        return std::find(inputs.begin(), inputs.end(), id) != inputs.end();
    };
    std::erase_if(listened_devices, [&](AudioObjectID id) { return !is_input(id); });
    std::erase_if(registrations, [&](const auto& registration) {
        if (registration.first == kAudioObjectSystemObject || is_input(registration.first)) return false;
        remove_listener(registration.first, registration.second);
        return true;
    });
    return running;
}

std::vector<AppInfo> CoreAudioSource::read_processes() const {
    std::vector<AppInfo> apps;
    for (AudioObjectID process :
         read_id_list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                      kAudioObjectPropertyScopeGlobal)) {
        const std::optional<UInt32> capturing = read_uint32(process, kAudioProcessPropertyIsRunningInput);
        if (!capturing || *capturing == 0) continue;
        const std::optional<UInt32> pid = read_uint32(process, kAudioProcessPropertyPID);
        if (!pid) continue;

        AppInfo app;
        app.pid = *pid;
        app.name = process_name(app.pid);
        app.appId = bundle_identifier(process);
        if (app.appId.empty()) app.appId = app.name;
        apps.push_back(std::move(app));
    }
    std::sort(apps.begin(), apps.end());
    return apps;
}

ActivitySnapshot CoreAudioSource::snapshot() {
    const bool running = read_devices();
    if (!per_app) return ActivitySnapshot{{}, running};
    ActivitySnapshot snapshot{read_processes(), false};
    snapshot.active = !snapshot.apps.empty();
    return snapshot;
}

std::optional<std::chrono::milliseconds> CoreAudioSource::poll_interval(
    const ActivitySnapshot& snapshot) const {
    if (per_app && snapshot.active) return ACTIVE_POLL_INTERVAL;
    return std::nullopt;
}

}  // namespace sidecar
