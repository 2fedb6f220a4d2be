#include "platform/macos/notification_thread.h"

#include <mutex>

#include "platform/macos/audio_properties.h"

namespace sidecar {

bool deliver_notifications_on_own_thread() {
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard lock(mutex);
    if (done) return true;
    const AudioObjectPropertyAddress address = property_address(kAudioHardwarePropertyRunLoop);
    const CFRunLoopRef none = nullptr;
    done = AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof(CFRunLoopRef),
                                      &none) == 0;
    return done;
}

}  // namespace sidecar
