// A stand-in for the Windows audio session service, written from Microsoft's
// documentation of the interfaces, for the tests of AudioSessionSource: the
// device enumerator (IMMDeviceEnumerator, IMMDeviceCollection, IMMDevice),
// each endpoint's session manager (IAudioSessionManager2,
// IAudioSessionEnumerator) and its sessions (IAudioSessionControl2).
//
// Strict where the service is:
// - Every call must come from a thread in COM's multithreaded apartment;
//   a session-notification registration made outside an explicit MTA is
//   taken and never notified, as the service does.
// - A manager's session notifications are discarded until GetCount has
//   been called on one of its enumerators.
// - An enumerator lists the sessions as they were when it was made; with
//   list_new_sessions_late(), a new session is announced before any
//   enumerator lists it (Microsoft warns of this).
// - Sessions are Inactive, Active or Expired; a process that exits leaves
//   its sessions Expired but alive, still naming its pid.
// - A removed endpoint disconnects its sessions (OnSessionDisconnected) and
//   its objects answer AUDCLNT_E_DEVICE_INVALIDATED from then on, and never
//   notify again, even once the endpoint is back.
// - A stopped audio service kills its session managers and sessions; it
//   says nothing when it is back.
// - Notifications come on a thread of the stand-in's; registering or
//   unregistering from inside one is a violation.
// - Objects are never freed before the stand-in is: a call on one whose
//   last reference was released, a release too many, a registration left
//   behind, all are recorded as violations.
//
// Tests change the model through the methods below, from the test thread.
#pragma once

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sidecar::testing {

struct StandInModel;

class StandInAudioService {
public:
    enum class SessionKind { single_process, several_processes, system_sounds };

    StandInAudioService();
    // Stops the notification thread; records registrations left behind.
    ~StandInAudioService();
    StandInAudioService(const StandInAudioService&) = delete;
    StandInAudioService& operator=(const StandInAudioService&) = delete;

    // A new device enumerator, as CoCreateInstance would make.
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> make_enumerator();

    // Endpoints: added active (OnDeviceAdded, OnDeviceStateChanged), or
    // removed (state DEVICE_STATE_NOTPRESENT, its sessions disconnected).
    void add_endpoint(const std::wstring& id, EDataFlow flow = eCapture);
    void remove_endpoint(const std::wstring& id);

    // Sessions, numbered from 1: created (announced to the endpoint's
    // registered managers), changed (OnStateChanged), ended with their
    // process (Expired), disconnected.
    int create_session(const std::wstring& endpoint, DWORD pid, AudioSessionState state,
                       SessionKind kind = SessionKind::single_process);
    void set_state(int session, AudioSessionState state);
    void exit_process(DWORD pid);
    void disconnect(int session, AudioSessionDisconnectReason reason);

    // The audio service stops: every session is disconnected
    // (DisconnectReasonServerShutdown) or, when it ends unexpectedly, not
    // told; every session manager answers AUDCLNT_E_SERVICE_NOT_RUNNING
    // from then on and never notifies again, and none can be made until
    // the service starts again, with no sessions and without a word. The
    // endpoints stay (another service keeps them).
    void stop_service(bool announced = true);
    void start_service();

    // New sessions are listed by enumerators only after catch_up().
    void list_new_sessions_late(bool late);
    void catch_up();
    // GetSessionEnumerator answers E_NOTIMPL, as Wine's does.
    void refuse_session_enumeration(bool refuse);
    // Runs (on the caller's thread) right after each session-notification
    // registration, before the caller can list the sessions.
    void after_session_registration(std::function<void()> action);

    // Waits until every notification sent so far has been delivered.
    void deliver_notifications();

    // What went against the rules, in order.
    std::vector<std::string> violations() const;
    // Objects of the stand-in still referenced; sinks still registered.
    int live_objects() const;
    int registered_sinks() const;
    // How many session notifications were discarded because they came
    // before the manager's first GetCount.
    int discarded_notifications() const;

private:
    std::shared_ptr<StandInModel> model_;
};

}  // namespace sidecar::testing
