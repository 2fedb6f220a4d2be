// The Windows opener of the microphone-activity source: the audio sessions
// of the capture endpoints, through the system's device enumerator.
#include <mmdeviceapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "platform/activity_source.h"
#include "platform/windows/audio_session_source.h"
#include "platform/windows/com_apartment.h"

namespace sidecar {

Expected<std::unique_ptr<ActivitySource>, std::string> open_activity_source(SignalSender wake) {
    if (!enter_multithreaded_apartment()) return unexpected(std::string(SESSIONS_UNAVAILABLE_TEXT));
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> devices;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(devices.GetAddressOf())))) {
        return unexpected(std::string(SESSIONS_UNAVAILABLE_TEXT));
    }
    Expected<std::unique_ptr<AudioSessionSource>, std::string> opened =
        AudioSessionSource::open(std::move(devices), std::move(wake));
    if (!opened) return unexpected(std::move(opened).error());
    return std::unique_ptr<ActivitySource>(std::move(opened).value());
}

}  // namespace sidecar
