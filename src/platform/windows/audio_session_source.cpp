#include "platform/windows/audio_session_source.h"

#include <algorithm>
#include <utility>

#include "platform/windows/com_apartment.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/responsible_process.h"
#include "platform/windows/snapshot_process_tree.h"
#include "platform/windows/wide_text.h"

#ifndef AUDCLNT_S_NO_SINGLE_PROCESS
// GetProcessId's answer for a session that spans processes, which still
// gives the process that created it (the value Microsoft documents).
#define AUDCLNT_S_NO_SINGLE_PROCESS AUDCLNT_SUCCESS(0x00d)
#endif

namespace sidecar {

using Microsoft::WRL::ComPtr;

namespace {

Expected<std::unique_ptr<AudioSessionSource>, std::string> unavailable() {
    return unexpected(std::string(SESSIONS_UNAVAILABLE_TEXT));
}

}  // namespace

AudioSessionSource::AudioSessionSource(ComPtr<IMMDeviceEnumerator> devices, SignalSender wake)
    : devices_(std::move(devices)),
      wake_(std::move(wake)),
      service_stopped_(std::make_shared<std::atomic<bool>>(false)) {}

AudioSessionSource::~AudioSessionSource() {
    // Sessions and endpoints unregister as they go, the endpoint sink last.
    static_cast<void>(enter_multithreaded_apartment());
    endpoints_.clear();
    endpoint_registration_.reset();
}

Expected<std::unique_ptr<AudioSessionSource>, std::string> AudioSessionSource::open(
    ComPtr<IMMDeviceEnumerator> devices, SignalSender wake) {
    if (!enter_multithreaded_apartment() || !devices) return unavailable();
    std::unique_ptr<AudioSessionSource> source(new AudioSessionSource(std::move(devices), std::move(wake)));
    // Endpoint changes first, so that none between the listing and the
    // registration goes unheard.
    ComPtr<EndpointSink> sink = make_sink<EndpointSink>(source->wake_);
    source->endpoint_registration_ = EndpointRegistration(source->devices_, sink);
    if (!source->endpoint_registration_.registered()) return unavailable();
    if (!source->update_endpoints()) return unavailable();
    return source;
}

bool AudioSessionSource::update_endpoints() {
    // After the audio service stopped, its session managers are dead (the
    // endpoints, which another service keeps, stay): all are made anew.
    if (service_stopped_->exchange(false)) {
        endpoints_.clear();
        awaiting_service_ = true;
    }
    ComPtr<IMMDeviceCollection> collection;
    if (FAILED(devices_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &collection)) || !collection) {
        return false;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) return false;
    std::vector<std::pair<std::wstring, ComPtr<IMMDevice>>> listed;
    bool listable = true;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        TaskMemString id;
        if (FAILED(collection->Item(i, &device)) || !device || FAILED(device->GetId(id.receive()))) continue;
        std::wstring key(id.view());
        const bool known = std::any_of(endpoints_.begin(), endpoints_.end(),
                                       [&](const Endpoint& endpoint) { return endpoint.id == key; });
        if (!known && !add_endpoint(key, device.Get())) listable = false;
        listed.emplace_back(std::move(key), std::move(device));
    }
    // Endpoints no longer active go, with their sessions and registrations.
    std::erase_if(endpoints_, [&](const Endpoint& endpoint) {
        return std::none_of(listed.begin(), listed.end(),
                            [&](const auto& item) { return item.first == endpoint.id; });
    });
    // An endpoint removed and back since the last look is listed under its
    // old id, but everything made of it before is dead: it is made anew,
    // once in a look.
    std::vector<std::wstring> invalidated;
    for (Endpoint& endpoint : endpoints_) {
        const Listing listing = update_sessions(endpoint);
        if (listing == Listing::invalidated) {
            invalidated.push_back(endpoint.id);
        } else if (listing == Listing::failed) {
            listable = false;
        }
    }
    if (invalidated.empty()) return listable;
    const auto was_invalidated = [&](const std::wstring& id) {
        return std::find(invalidated.begin(), invalidated.end(), id) != invalidated.end();
    };
    std::erase_if(endpoints_, [&](const Endpoint& endpoint) { return was_invalidated(endpoint.id); });
    for (const auto& [id, device] : listed) {
        if (!was_invalidated(id)) continue;
        if (!add_endpoint(id, device.Get()) || update_sessions(endpoints_.back()) != Listing::listed) {
            listable = false;
        }
    }
    return listable;
}

bool AudioSessionSource::add_endpoint(const std::wstring& id, IMMDevice* device) {
    Endpoint endpoint;
    endpoint.id = id;
    if (FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(endpoint.manager.GetAddressOf()))) ||
        !endpoint.manager) {
        return false;
    }
    endpoint.created = make_sink<SessionCreatedSink>(wake_);
    // Registered before the sessions are first listed: the system holds
    // back notifications until then, and a session created in between is
    // in the list.
    endpoint.registration = SessionCreatedRegistration(endpoint.manager, endpoint.created);
    if (!endpoint.registration.registered()) return false;
    endpoints_.push_back(std::move(endpoint));
    return true;
}

void AudioSessionSource::keep_session(Endpoint& endpoint, const ComPtr<IAudioSessionControl>& session) {
    Session kept;
    if (FAILED(session.As(&kept.control))) return;
    TaskMemString instance;
    if (FAILED(kept.control->GetSessionInstanceIdentifier(instance.receive()))) return;
    kept.instance = std::wstring(instance.view());
    const bool known = std::any_of(endpoint.sessions.begin(), endpoint.sessions.end(),
                                   [&](const Session& other) { return other.instance == kept.instance; });
    // The system-sounds session never counts: it is not even listened to;
    // nor is an expired session, which no stream can make active again.
    if (known || kept.control->IsSystemSoundsSession() == S_OK) return;
    AudioSessionState state = AudioSessionStateExpired;
    if (FAILED(kept.control->GetState(&state)) || state == AudioSessionStateExpired) return;
    kept.events = SessionEventsRegistration(session, make_sink<SessionEventsSink>(wake_, service_stopped_));
    endpoint.sessions.push_back(std::move(kept));
}

AudioSessionSource::Listing AudioSessionSource::update_sessions(Endpoint& endpoint) {
    // The enumerator may not list a session yet whose creation was already
    // announced: those announced are kept first.
    endpoint.created->take_new_sessions(
        [&](const ComPtr<IAudioSessionControl>& session) { keep_session(endpoint, session); });
    ComPtr<IAudioSessionEnumerator> enumerator;
    const HRESULT listed = endpoint.manager->GetSessionEnumerator(&enumerator);
    if (listed == AUDCLNT_E_SERVICE_NOT_RUNNING) {
        // Stopped without a word (it ended unexpectedly).
        service_stopped_->store(true);
        awaiting_service_ = true;
        return Listing::failed;
    }
    if (listed == AUDCLNT_E_DEVICE_INVALIDATED) return Listing::invalidated;
    if (FAILED(listed) || !enumerator) return Listing::failed;
    // Asking for the count is also what starts the endpoint's session
    // notifications.
    int count = 0;
    if (FAILED(enumerator->GetCount(&count))) return Listing::failed;
    for (int i = 0; i < count; ++i) {
        ComPtr<IAudioSessionControl> session;
        if (SUCCEEDED(enumerator->GetSession(i, &session)) && session) keep_session(endpoint, session);
    }
    // An expired session (its streams are gone, its process may have
    // exited) or a disconnected one is done with.
    std::erase_if(endpoint.sessions, [](const Session& session) {
        AudioSessionState state = AudioSessionStateExpired;
        return FAILED(session.control->GetState(&state)) || state == AudioSessionStateExpired;
    });
    return Listing::listed;
}

ActivitySnapshot AudioSessionSource::snapshot() {
    ActivitySnapshot snapshot;
    if (!enter_multithreaded_apartment()) return snapshot;
    const bool complete = update_endpoints();
    if (awaiting_service_ && complete && !service_stopped_->load()) awaiting_service_ = false;
    for (const Endpoint& endpoint : endpoints_) {
        for (const Session& session : endpoint.sessions) {
            AudioSessionState state = AudioSessionStateInactive;
            if (FAILED(session.control->GetState(&state)) || state != AudioSessionStateActive) continue;
            DWORD pid = 0;
            const HRESULT result = session.control->GetProcessId(&pid);
            if (result != S_OK && result != AUDCLNT_S_NO_SINGLE_PROCESS) continue;
            if (std::optional<AppInfo> app = running_app(pid)) snapshot.apps.push_back(std::move(*app));
        }
    }
    std::sort(snapshot.apps.begin(), snapshot.apps.end());
    // A process with sessions on two endpoints is one app.
    snapshot.apps.erase(std::unique(snapshot.apps.begin(), snapshot.apps.end(),
                                    [](const AppInfo& a, const AppInfo& b) { return a.pid == b.pid; }),
                        snapshot.apps.end());
    if (responsible_lookup_ && !snapshot.apps.empty()) {
        const SnapshotProcessTree tree = SnapshotProcessTree::take();
        for (AppInfo& app : snapshot.apps) app.responsible = responsible_process(app, tree);
        std::sort(snapshot.apps.begin(), snapshot.apps.end());
    }
    snapshot.active = !snapshot.apps.empty();
    return snapshot;
}

}  // namespace sidecar
