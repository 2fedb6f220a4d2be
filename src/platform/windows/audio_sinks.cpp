#include "platform/windows/audio_sinks.h"

namespace sidecar {

HRESULT EndpointSink::OnDeviceStateChanged(LPCWSTR, DWORD) noexcept {
    wake();
    return S_OK;
}

HRESULT EndpointSink::OnDeviceAdded(LPCWSTR) noexcept {
    wake();
    return S_OK;
}

HRESULT EndpointSink::OnDeviceRemoved(LPCWSTR) noexcept {
    wake();
    return S_OK;
}

// Which endpoint is the default changes nothing of who captures.
HRESULT EndpointSink::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) noexcept {
    return S_OK;
}

HRESULT EndpointSink::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) noexcept {
    return S_OK;
}

HRESULT SessionCreatedSink::OnSessionCreated(IAudioSessionControl* session) noexcept {
    if (session) {
        session->AddRef();
        bool kept = false;
        for (std::atomic<IAudioSessionControl*>& slot : slots_) {
            IAudioSessionControl* empty = nullptr;
            if (slot.compare_exchange_strong(empty, session)) {
                kept = true;
                break;
            }
        }
        if (!kept) session->Release();
    }
    wake();
    return S_OK;
}

SessionCreatedSink::~SessionCreatedSink() {
    for (std::atomic<IAudioSessionControl*>& slot : slots_) {
        if (IAudioSessionControl* session = slot.exchange(nullptr)) session->Release();
    }
}

HRESULT SessionEventsSink::OnStateChanged(AudioSessionState) noexcept {
    wake();
    return S_OK;
}

HRESULT SessionEventsSink::OnSessionDisconnected(AudioSessionDisconnectReason reason) noexcept {
    if (reason == DisconnectReasonServerShutdown && service_stopped_) service_stopped_->store(true);
    wake();
    return S_OK;
}

}  // namespace sidecar
