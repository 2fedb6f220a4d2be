#include "platform/macos/mic_activity_mode.h"

#include "platform/macos/audio_properties.h"

namespace sidecar {

std::string_view mic_activity_mode_name(MicActivityMode mode) {
    switch (mode) {
        case MicActivityMode::per_app:
            return "per_app";
        case MicActivityMode::device_only:
            break;
    }
    return "device_only";
}

MicActivityMode detect_mic_activity_mode() {
    const AudioObjectPropertyAddress address = property_address(kAudioHardwarePropertyProcessObjectList);
    return AudioObjectHasProperty(kAudioObjectSystemObject, &address) ? MicActivityMode::per_app
                                                                      : MicActivityMode::device_only;
}

}  // namespace sidecar
