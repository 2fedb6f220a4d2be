#include "platform/mic_activity_mode.h"

#include "platform/macos/audio_properties.h"

namespace sidecar {

// per_app where the system object has its process-object list and the
// objects in it say whether they capture ('piri', asked of the first; an
// empty list answers for all): a system whose process objects cannot say
// would leave every process skipped, and the microphone idle whoever
// records. Anything else, a failed call included, is device_only.
MicActivityMode detect_mic_activity_mode() {
    const AudioObjectPropertyAddress list = property_address(kAudioHardwarePropertyProcessObjectList);
    if (!AudioObjectHasProperty(kAudioObjectSystemObject, &list)) return MicActivityMode::device_only;
    const std::optional<std::vector<AudioObjectID>> processes = try_read_id_list(
        kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal);
    if (!processes) return MicActivityMode::device_only;
    if (processes->empty()) return MicActivityMode::per_app;
    const AudioObjectPropertyAddress capturing = property_address(kAudioProcessPropertyIsRunningInput);
    return AudioObjectHasProperty(processes->front(), &capturing) ? MicActivityMode::per_app
                                                                  : MicActivityMode::device_only;
}

}  // namespace sidecar
