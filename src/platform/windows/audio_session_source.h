// AudioSessionSource: microphone activity on Windows, from the audio
// sessions of the capture endpoints. A process captures while one of its
// sessions on an active capture endpoint is AudioSessionStateActive; the
// system-sounds session never counts.
//
// Changes are heard, not polled: endpoints that come and go through
// IMMNotificationClient, new sessions through each endpoint's
// IAudioSessionNotification, state changes and disconnection through each
// session's IAudioSessionEvents; each only sends a wake-up (audio_sinks.h).
// Every registration is scoped (audio_registrations.h); every COM object is
// held by a ComPtr.
//
// Threads: open on one thread, then snapshot and the destructor on the
// watcher thread; each enters COM's multithreaded apartment on the thread
// it runs on, as session notifications require.
#pragma once

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/activity_source.h"
#include "platform/windows/audio_registrations.h"
#include "platform/windows/audio_sinks.h"

namespace sidecar {

inline constexpr const char* SESSIONS_UNAVAILABLE_TEXT = "Windows wouldn't report changes in microphone use";

class AudioSessionSource final : public ActivitySource {
public:
    // Registers for endpoint changes, then lists the active capture
    // endpoints and their sessions (which starts each endpoint's session
    // notifications). Fails with SESSIONS_UNAVAILABLE_TEXT where COM's MTA
    // cannot be entered, a registration is refused or an endpoint's sessions
    // cannot be listed.
    static Expected<std::unique_ptr<AudioSessionSource>, std::string> open(
        Microsoft::WRL::ComPtr<IMMDeviceEnumerator> devices, SignalSender wake);

    ~AudioSessionSource() override;

    ActivitySnapshot snapshot() override;
    void set_responsible_lookup(bool enabled) override { responsible_lookup_ = enabled; }
    // Nothing is polled, except while the audio service is coming back
    // after it stopped: it announces nothing when it is up again.
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot&) const override {
        if (awaiting_service_) return SERVICE_RETRY_INTERVAL;
        return std::nullopt;
    }

    static constexpr std::chrono::milliseconds SERVICE_RETRY_INTERVAL{1000};

private:
    struct Session {
        std::wstring instance;  // the session's instance identifier
        Microsoft::WRL::ComPtr<IAudioSessionControl2> control;
        SessionEventsRegistration events;
    };

    struct Endpoint {
        std::wstring id;
        Microsoft::WRL::ComPtr<IAudioSessionManager2> manager;
        Microsoft::WRL::ComPtr<SessionCreatedSink> created;
        SessionCreatedRegistration registration;
        std::vector<Session> sessions;
    };

    AudioSessionSource(Microsoft::WRL::ComPtr<IMMDeviceEnumerator> devices, SignalSender wake);

    // Brings the endpoints up to date with the active capture endpoints;
    // false when an endpoint's sessions cannot be listed.
    bool update_endpoints();
    // A new endpoint, registered for its sessions; false when refused.
    bool add_endpoint(const std::wstring& id, IMMDevice* device);
    // How an endpoint's sessions were listed: invalidated when the endpoint
    // was removed since its session manager was made.
    enum class Listing { listed, failed, invalidated };
    // Adds the sessions the endpoint's notifications kept and those its
    // enumerator lists.
    Listing update_sessions(Endpoint& endpoint);
    void keep_session(Endpoint& endpoint, const Microsoft::WRL::ComPtr<IAudioSessionControl>& session);

    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> devices_;
    SignalSender wake_;
    EndpointRegistration endpoint_registration_;
    std::vector<Endpoint> endpoints_;
    bool responsible_lookup_ = false;
    // Set by the session sinks when the audio service stopped; then, until
    // every endpoint's sessions can be listed again, the source polls.
    std::shared_ptr<std::atomic<bool>> service_stopped_;
    bool awaiting_service_ = false;
};

}  // namespace sidecar
