#include "platform/mic_activity_mode.h"

#include "platform/macos/audio_properties.h"

namespace sidecar {

// One AudioObjectHasProperty on the system object for its process-object
// list: true gives per_app, anything else device_only.
MicActivityMode detect_mic_activity_mode() {
    const AudioObjectPropertyAddress address = property_address(kAudioHardwarePropertyProcessObjectList);
    return AudioObjectHasProperty(kAudioObjectSystemObject, &address) ? MicActivityMode::per_app
                                                                      : MicActivityMode::device_only;
}

}  // namespace sidecar
