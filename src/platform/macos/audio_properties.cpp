#include "platform/macos/audio_properties.h"

#include <algorithm>
#include <cstddef>

namespace sidecar {

std::optional<std::vector<AudioObjectID>> try_read_id_list(AudioObjectID object,
                                                           AudioObjectPropertySelector selector,
                                                           AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address = property_address(selector, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0) return std::nullopt;
    const std::size_t count = size / sizeof(AudioObjectID);
    if (count == 0) return std::vector<AudioObjectID>();

    std::vector<AudioObjectID> ids(count, 0);
    UInt32 io_size = static_cast<UInt32>(count * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &io_size, ids.data()) != 0)
        return std::nullopt;
    ids.resize(std::min(count, static_cast<std::size_t>(io_size / sizeof(AudioObjectID))));
    return ids;
}

std::vector<AudioObjectID> read_id_list(AudioObjectID object, AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope) {
    return try_read_id_list(object, selector, scope).value_or(std::vector<AudioObjectID>());
}

std::optional<UInt32> read_uint32(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = property_address(selector);
    UInt32 value = 0;
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0) return std::nullopt;
    return value;
}

CFRef<CFStringRef> read_string(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = property_address(selector);
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &string) != 0) return {};
    return CFRef<CFStringRef>(string);
}

}  // namespace sidecar
