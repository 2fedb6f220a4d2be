// The notification sinks the audio session source hands to the system:
// endpoints that come and go (IMMNotificationClient), sessions created on an
// endpoint (IAudioSessionNotification) and a session's state changes and
// disconnection (IAudioSessionEvents).
//
// The system calls them on threads of its own. Every method is noexcept and
// does nothing but send a wake-up through the signal channel (which
// allocates nothing), except that a new session is also kept, by reference,
// in a fixed set of slots for the watcher thread to take: the session
// enumerator may not list it yet. Reference counts are atomic; a sink is
// deleted by its last Release.
#pragma once

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <array>
#include <atomic>
#include <memory>
#include <new>

#include "platform/windows/com_reference.h"
#include "support/signal_channel.h"

namespace sidecar {

// IUnknown for a sink of one interface, with the wake-up it sends.
template <class Interface>
class WakeSink : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() noexcept override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) noexcept override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(Interface))) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

protected:
    explicit WakeSink(SignalSender wake) : wake_(std::move(wake)) {}
    virtual ~WakeSink() = default;

    void wake() const noexcept { static_cast<void>(wake_.send(Signal::wake)); }

private:
    std::atomic<ULONG> references_{1};
    SignalSender wake_;
};

// Makes a sink held by one ComPtr (its first reference); empty when memory
// ran out.
template <class Sink, class... Arguments>
Microsoft::WRL::ComPtr<Sink> make_sink(const Arguments&... arguments) {
    return adopt_reference(new (std::nothrow) Sink(arguments...));
}

class EndpointSink final : public WakeSink<IMMNotificationClient> {
public:
    explicit EndpointSink(SignalSender wake) : WakeSink(std::move(wake)) {}

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) noexcept override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) noexcept override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) noexcept override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) noexcept override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) noexcept override;
};

class SessionCreatedSink final : public WakeSink<IAudioSessionNotification> {
public:
    static constexpr std::size_t SLOTS = 32;

    explicit SessionCreatedSink(SignalSender wake) : WakeSink(std::move(wake)) {}

    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) noexcept override;

    // Takes every session kept since the last call (on the watcher thread).
    template <class Take>
    void take_new_sessions(Take take) {
        for (std::atomic<IAudioSessionControl*>& slot : slots_) {
            if (IAudioSessionControl* session = slot.exchange(nullptr)) {
                take(adopt_reference(session));
            }
        }
    }

private:
    ~SessionCreatedSink() override;

    // A session the notification named, with a reference of ours; when
    // every slot is taken it is left to the next enumeration.
    std::array<std::atomic<IAudioSessionControl*>, SLOTS> slots_{};
};

// Also marks, in a flag the source shares, that the audio service stopped
// (a session disconnected with DisconnectReasonServerShutdown): every
// session manager of the source is then to be made anew.
class SessionEventsSink final : public WakeSink<IAudioSessionEvents> {
public:
    SessionEventsSink(SignalSender wake, std::shared_ptr<std::atomic<bool>> service_stopped)
        : WakeSink(std::move(wake)), service_stopped_(std::move(service_stopped)) {}

    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) noexcept override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) noexcept override;
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) noexcept override;

private:
    std::shared_ptr<std::atomic<bool>> service_stopped_;
};

}  // namespace sidecar
