// Scoped registrations of our sinks with the audio system: each registers
// in its constructor (registered() tells whether the system took it) and
// unregisters in its destructor, exactly once. The registration holds the
// object it registered with and the sink, so both outlive it. Move-only;
// made and destroyed on threads in COM's multithreaded apartment.
#pragma once

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <utility>

namespace sidecar {

// Host: the interface the sink registers with; Register and Unregister its
// two methods for it.
template <class Host, class Sink, HRESULT (STDMETHODCALLTYPE Host::*Register)(Sink*),
          HRESULT (STDMETHODCALLTYPE Host::*Unregister)(Sink*)>
class ScopedRegistration {
public:
    ScopedRegistration() = default;
    ScopedRegistration(Microsoft::WRL::ComPtr<Host> host, Microsoft::WRL::ComPtr<Sink> sink)
        : host_(std::move(host)), sink_(std::move(sink)) {
        if (!host_ || !sink_ || FAILED((host_.Get()->*Register)(sink_.Get()))) {
            host_.Reset();
            sink_.Reset();
        }
    }
    ~ScopedRegistration() { reset(); }
    ScopedRegistration(ScopedRegistration&& other) noexcept
        : host_(std::move(other.host_)), sink_(std::move(other.sink_)) {}
    // Swapped, not move-assigned: mingw-w64's ComPtr copies on move
    // assignment and leaves the source holding, which would unregister
    // when the source goes.
    ScopedRegistration& operator=(ScopedRegistration&& other) noexcept {
        if (this != &other) {
            reset();
            host_.Swap(other.host_);
            sink_.Swap(other.sink_);
        }
        return *this;
    }
    ScopedRegistration(const ScopedRegistration&) = delete;
    ScopedRegistration& operator=(const ScopedRegistration&) = delete;

    bool registered() const { return host_ != nullptr; }

    // Unregisters (a device that is gone may refuse: nothing more to do).
    void reset() {
        if (host_) static_cast<void>((host_.Get()->*Unregister)(sink_.Get()));
        host_.Reset();
        sink_.Reset();
    }

private:
    Microsoft::WRL::ComPtr<Host> host_;
    Microsoft::WRL::ComPtr<Sink> sink_;
};

using EndpointRegistration = ScopedRegistration<IMMDeviceEnumerator, IMMNotificationClient,
                                                &IMMDeviceEnumerator::RegisterEndpointNotificationCallback,
                                                &IMMDeviceEnumerator::UnregisterEndpointNotificationCallback>;

using SessionCreatedRegistration = ScopedRegistration<IAudioSessionManager2, IAudioSessionNotification,
                                                      &IAudioSessionManager2::RegisterSessionNotification,
                                                      &IAudioSessionManager2::UnregisterSessionNotification>;

using SessionEventsRegistration =
    ScopedRegistration<IAudioSessionControl, IAudioSessionEvents,
                       &IAudioSessionControl::RegisterAudioSessionNotification,
                       &IAudioSessionControl::UnregisterAudioSessionNotification>;

}  // namespace sidecar
