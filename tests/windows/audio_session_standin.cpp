#include "windows/audio_session_standin.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/com_reference.h"

namespace sidecar::testing {

using Microsoft::WRL::ComPtr;

namespace {

bool in_mta(bool explicit_only) {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(CoGetApartmentType(&type, &qualifier)) || type != APTTYPE_MTA) return false;
    return !explicit_only || qualifier == APTTYPEQUALIFIER_NONE;
}

LPWSTR task_string(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
}

}  // namespace

class StandInObject;

struct SessionRecord {
    int number = 0;
    bool gone = false;  // its service stopped
    std::wstring endpoint;
    DWORD pid = 0;
    AudioSessionState state = AudioSessionStateInactive;
    StandInAudioService::SessionKind kind = StandInAudioService::SessionKind::single_process;
    bool listed = true;
    bool disconnected = false;
    std::vector<IAudioSessionEvents*> events;  // each holds a reference of ours
};

struct ManagerRecord {
    std::wstring endpoint;
    bool dead = false;         // made by a service that has stopped since
    bool invalidated = false;  // its endpoint was removed since (even if back)
    bool counted = false;      // GetCount was called on one of its enumerators
    bool notify = true;        // registered from an explicit MTA
    std::vector<IAudioSessionNotification*> sinks;
};

struct EndpointRecord {
    EDataFlow flow = eCapture;
    DWORD state = DEVICE_STATE_ACTIVE;
};

struct StandInModel {
    mutable std::mutex mutex;
    std::map<std::wstring, EndpointRecord> endpoints;
    std::vector<SessionRecord> sessions;
    std::vector<std::shared_ptr<ManagerRecord>> managers;
    std::vector<IMMNotificationClient*> clients;
    std::vector<std::unique_ptr<StandInObject>> objects;
    std::vector<std::string> violations;
    bool late_listing = false;
    bool refuse_enumeration = false;
    bool service_running = true;
    int discarded = 0;
    std::function<void()> after_registration;

    // The notification thread.
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool delivering = false;
    bool stopping = false;
    std::thread::id notifier;
    std::thread thread;

    void violation(std::string text) {
        std::lock_guard lock(mutex);
        violations.push_back(std::move(text));
    }
    // Checks a call: from the MTA, never a registration from inside a
    // notification.
    void check_call(const char* what, bool registration = false) {
        if (!in_mta(false)) violation(std::string(what) + " called outside the multithreaded apartment");
        if (registration && std::this_thread::get_id() == notifier) {
            violation(std::string(what) + " called from inside a notification");
        }
    }
    void post(std::function<void()> delivery) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(delivery));
        changed.notify_all();
    }
    SessionRecord* session(int number) {
        for (SessionRecord& record : sessions) {
            if (record.number == number) return &record;
        }
        return nullptr;
    }
};

// Reference counting for every object of the stand-in: an object is kept
// (not freed) when its count reaches zero, so that a later call on it is
// seen instead of crashing.
class StandInObject {
public:
    explicit StandInObject(std::shared_ptr<StandInModel> model, const char* name)
        : model_(std::move(model)), name_(name) {}
    virtual ~StandInObject() = default;
    ULONG add_ref() {
        if (references_ == 0) model_->violation(std::string(name_) + " AddRef after its last Release");
        return ++references_;
    }
    ULONG release() {
        if (references_ == 0) {
            model_->violation(std::string(name_) + " released once too often");
            return 0;
        }
        return --references_;
    }
    bool alive() const { return references_ > 0; }
    const char* name() const { return name_; }
    // A method call: on a live object, from the MTA.
    void check(const char* method, bool registration = false) {
        if (!alive())
            model_->violation(std::string(name_) + "::" + method + " called after its last Release");
        model_->check_call(method, registration);
    }

protected:
    std::shared_ptr<StandInModel> model_;

private:
    const char* name_;
    std::atomic<ULONG> references_{1};
};

#define STANDIN_IUNKNOWN(Interface)                                                        \
    ULONG STDMETHODCALLTYPE AddRef() override {                                            \
        return add_ref();                                                                  \
    }                                                                                      \
    ULONG STDMETHODCALLTYPE Release() override {                                           \
        return release();                                                                  \
    }                                                                                      \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {         \
        if (!object) return E_POINTER;                                                     \
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(Interface))) { \
            *object = static_cast<Interface*>(this);                                       \
            add_ref();                                                                     \
            return S_OK;                                                                   \
        }                                                                                  \
        *object = nullptr;                                                                 \
        return E_NOINTERFACE;                                                              \
    }

template <class Object, class... Arguments>
Object* make_object(const std::shared_ptr<StandInModel>& model, Arguments&&... arguments) {
    auto object = std::make_unique<Object>(model, std::forward<Arguments>(arguments)...);
    Object* raw = object.get();
    std::lock_guard lock(model->mutex);
    model->objects.push_back(std::move(object));
    return raw;
}

class StandInSession final : public StandInObject, public IAudioSessionControl2 {
public:
    StandInSession(std::shared_ptr<StandInModel> model, int number)
        : StandInObject(std::move(model), "IAudioSessionControl2"), number_(number) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IAudioSessionControl)) ||
            IsEqualIID(iid, __uuidof(IAudioSessionControl2))) {
            *object = static_cast<IAudioSessionControl2*>(this);
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override {
        check("GetState");
        if (!state) return E_POINTER;
        std::lock_guard lock(model_->mutex);
        const SessionRecord* record = model_->session(number_);
        if (record->gone) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        if (record->disconnected) return AUDCLNT_E_DEVICE_INVALIDATED;
        *state = record->state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override {
        check("GetDisplayName");
        if (!name) return E_POINTER;
        *name = task_string(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) override {
        check("GetIconPath");
        if (!path) return E_POINTER;
        *path = task_string(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
        check("RegisterAudioSessionNotification", true);
        if (!events) return E_POINTER;
        std::lock_guard lock(model_->mutex);
        SessionRecord* record = model_->session(number_);
        if (record->gone) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        if (record->disconnected) return AUDCLNT_E_DEVICE_INVALIDATED;
        events->AddRef();
        record->events.push_back(events);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
        check("UnregisterAudioSessionNotification", true);
        if (!events) return E_POINTER;
        std::unique_lock lock(model_->mutex);
        SessionRecord* record = model_->session(number_);
        if (record->gone) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        const auto found = std::find(record->events.begin(), record->events.end(), events);
        if (found == record->events.end()) {
            lock.unlock();
            model_->violation("UnregisterAudioSessionNotification of a sink never registered");
            return E_INVALIDARG;
        }
        record->events.erase(found);
        lock.unlock();
        events->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) override {
        check("GetSessionIdentifier");
        if (!id) return E_POINTER;
        *id = task_string(L"session|" + std::to_wstring(number_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* id) override {
        check("GetSessionInstanceIdentifier");
        if (!id) return E_POINTER;
        *id = task_string(L"instance|" + std::to_wstring(number_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
        check("GetProcessId");
        if (!pid) return E_POINTER;
        std::lock_guard lock(model_->mutex);
        const SessionRecord* record = model_->session(number_);
        if (record->gone) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        if (record->disconnected) return AUDCLNT_E_DEVICE_INVALIDATED;
        *pid = record->pid;
        return record->kind == StandInAudioService::SessionKind::several_processes ? AUDCLNT_SUCCESS(0x00d)
                                                                                   : S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
        check("IsSystemSoundsSession");
        std::lock_guard lock(model_->mutex);
        return model_->session(number_)->kind == StandInAudioService::SessionKind::system_sounds ? S_OK
                                                                                                 : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return E_NOTIMPL; }

private:
    int number_;
};

class StandInSessionEnumerator final : public StandInObject, public IAudioSessionEnumerator {
public:
    StandInSessionEnumerator(std::shared_ptr<StandInModel> model, std::shared_ptr<ManagerRecord> manager,
                             std::vector<int> sessions)
        : StandInObject(std::move(model), "IAudioSessionEnumerator"),
          manager_(std::move(manager)),
          sessions_(std::move(sessions)) {}
    STANDIN_IUNKNOWN(IAudioSessionEnumerator)

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
        check("GetCount");
        if (!count) return E_POINTER;
        *count = static_cast<int>(sessions_.size());
        std::lock_guard lock(model_->mutex);
        manager_->counted = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
        check("GetSession");
        if (!session) return E_POINTER;
        if (index < 0 || index >= static_cast<int>(sessions_.size())) return E_INVALIDARG;
        *session = make_object<StandInSession>(model_, sessions_[static_cast<std::size_t>(index)]);
        return S_OK;
    }

private:
    std::shared_ptr<ManagerRecord> manager_;
    std::vector<int> sessions_;
};

class StandInManager final : public StandInObject, public IAudioSessionManager2 {
public:
    StandInManager(std::shared_ptr<StandInModel> model, std::shared_ptr<ManagerRecord> record)
        : StandInObject(std::move(model), "IAudioSessionManager2"), record_(std::move(record)) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IAudioSessionManager)) ||
            IsEqualIID(iid, __uuidof(IAudioSessionManager2))) {
            *object = static_cast<IAudioSessionManager2*>(this);
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** enumerator) override {
        check("GetSessionEnumerator");
        if (!enumerator) return E_POINTER;
        std::vector<int> listed;
        {
            std::lock_guard lock(model_->mutex);
            if (record_->dead) return AUDCLNT_E_SERVICE_NOT_RUNNING;
            if (model_->refuse_enumeration) return E_NOTIMPL;
            if (record_->invalidated ||
                model_->endpoints.at(record_->endpoint).state != DEVICE_STATE_ACTIVE) {
                return AUDCLNT_E_DEVICE_INVALIDATED;
            }
            for (const SessionRecord& session : model_->sessions) {
                if (session.endpoint == record_->endpoint && session.listed && !session.gone) {
                    listed.push_back(session.number);
                }
            }
        }
        *enumerator = make_object<StandInSessionEnumerator>(model_, record_, std::move(listed));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* sink) override {
        check("RegisterSessionNotification", true);
        if (!sink) return E_POINTER;
        // Without an explicit MTA the service takes the registration and
        // never notifies it.
        const bool notify = in_mta(true);
        if (!notify) model_->violation("RegisterSessionNotification outside an explicit MTA: never notified");
        std::function<void()> after;
        {
            std::lock_guard lock(model_->mutex);
            if (record_->dead) return AUDCLNT_E_SERVICE_NOT_RUNNING;
            sink->AddRef();
            record_->sinks.push_back(sink);
            record_->notify = record_->notify && notify;
            after = model_->after_registration;
        }
        if (after) after();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* sink) override {
        check("UnregisterSessionNotification", true);
        if (!sink) return E_POINTER;
        std::unique_lock lock(model_->mutex);
        if (record_->dead) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        const auto found = std::find(record_->sinks.begin(), record_->sinks.end(), sink);
        if (found == record_->sinks.end()) {
            lock.unlock();
            model_->violation("UnregisterSessionNotification of a sink never registered");
            return E_INVALIDARG;
        }
        record_->sinks.erase(found);
        lock.unlock();
        sink->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override {
        return E_NOTIMPL;
    }

private:
    std::shared_ptr<ManagerRecord> record_;
};

class StandInDevice final : public StandInObject, public IMMDevice {
public:
    StandInDevice(std::shared_ptr<StandInModel> model, std::wstring id)
        : StandInObject(std::move(model), "IMMDevice"), id_(std::move(id)) {}
    STANDIN_IUNKNOWN(IMMDevice)

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        check("Activate");
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, __uuidof(IAudioSessionManager2)) &&
            !IsEqualIID(iid, __uuidof(IAudioSessionManager))) {
            return E_NOINTERFACE;
        }
        auto record = std::make_shared<ManagerRecord>();
        record->endpoint = id_;
        {
            std::lock_guard lock(model_->mutex);
            if (model_->endpoints.at(id_).state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
            if (!model_->service_running) return AUDCLNT_E_SERVICE_NOT_RUNNING;
            model_->managers.push_back(record);
        }
        *object = static_cast<IAudioSessionManager2*>(make_object<StandInManager>(model_, record));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        check("GetId");
        if (!id) return E_POINTER;
        *id = task_string(id_);
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        check("GetState");
        if (!state) return E_POINTER;
        std::lock_guard lock(model_->mutex);
        *state = model_->endpoints.at(id_).state;
        return S_OK;
    }

private:
    std::wstring id_;
};

class StandInCollection final : public StandInObject, public IMMDeviceCollection {
public:
    StandInCollection(std::shared_ptr<StandInModel> model, std::vector<std::wstring> ids)
        : StandInObject(std::move(model), "IMMDeviceCollection"), ids_(std::move(ids)) {}
    STANDIN_IUNKNOWN(IMMDeviceCollection)

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        check("GetCount");
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(ids_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        check("Item");
        if (!device) return E_POINTER;
        if (index >= ids_.size()) return E_INVALIDARG;
        *device = make_object<StandInDevice>(model_, ids_[index]);
        return S_OK;
    }

private:
    std::vector<std::wstring> ids_;
};

class StandInEnumerator final : public StandInObject, public IMMDeviceEnumerator {
public:
    explicit StandInEnumerator(std::shared_ptr<StandInModel> model)
        : StandInObject(std::move(model), "IMMDeviceEnumerator") {}
    STANDIN_IUNKNOWN(IMMDeviceEnumerator)

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD states,
                                                 IMMDeviceCollection** devices) override {
        check("EnumAudioEndpoints");
        if (!devices) return E_POINTER;
        if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
        std::vector<std::wstring> ids;
        {
            std::lock_guard lock(model_->mutex);
            for (const auto& [id, endpoint] : model_->endpoints) {
                if ((flow == eAll || endpoint.flow == flow) && (endpoint.state & states) != 0)
                    ids.push_back(id);
            }
        }
        *devices = make_object<StandInCollection>(model_, std::move(ids));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        check("RegisterEndpointNotificationCallback", true);
        if (!client) return E_POINTER;
        std::lock_guard lock(model_->mutex);
        client->AddRef();
        model_->clients.push_back(client);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        check("UnregisterEndpointNotificationCallback", true);
        if (!client) return E_POINTER;
        std::unique_lock lock(model_->mutex);
        const auto found = std::find(model_->clients.begin(), model_->clients.end(), client);
        if (found == model_->clients.end()) {
            lock.unlock();
            model_->violation("UnregisterEndpointNotificationCallback of a client never registered");
            return E_NOTFOUND;
        }
        model_->clients.erase(found);
        lock.unlock();
        client->Release();
        return S_OK;
    }
};

namespace {

// Calls each sink still registered when the notification is delivered, with
// a reference held across the call.
template <class Sink, class Call>
void notify_registered(StandInModel& model, std::function<std::vector<Sink*>()> registered, Call call) {
    std::vector<Sink*> sinks;
    {
        std::lock_guard lock(model.mutex);
        sinks = registered();
        for (Sink* sink : sinks) sink->AddRef();
    }
    for (Sink* sink : sinks) {
        call(sink);
        sink->Release();
    }
}

}  // namespace

StandInAudioService::StandInAudioService() : model_(std::make_shared<StandInModel>()) {
    StandInModel& model = *model_;
    model.thread = std::thread([&model] {
        const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_lock lock(model.mutex);
        model.notifier = std::this_thread::get_id();
        while (true) {
            model.changed.wait(lock, [&] { return model.stopping || !model.queue.empty(); });
            if (model.queue.empty()) break;
            std::function<void()> delivery = std::move(model.queue.front());
            model.queue.pop_front();
            model.delivering = true;
            lock.unlock();
            delivery();
            lock.lock();
            model.delivering = false;
            model.changed.notify_all();
        }
        lock.unlock();
        if (SUCCEEDED(entered)) CoUninitialize();
    });
}

StandInAudioService::~StandInAudioService() {
    {
        std::lock_guard lock(model_->mutex);
        model_->stopping = true;
        model_->changed.notify_all();
    }
    model_->thread.join();
    std::lock_guard lock(model_->mutex);
    for (IMMNotificationClient* client : model_->clients) client->Release();
    for (const auto& manager : model_->managers) {
        for (IAudioSessionNotification* sink : manager->sinks) sink->Release();
    }
    for (SessionRecord& session : model_->sessions) {
        for (IAudioSessionEvents* events : session.events) events->Release();
    }
}

ComPtr<IMMDeviceEnumerator> StandInAudioService::make_enumerator() {
    return adopt_reference<IMMDeviceEnumerator>(make_object<StandInEnumerator>(model_));
}

void StandInAudioService::add_endpoint(const std::wstring& id, EDataFlow flow) {
    {
        std::lock_guard lock(model_->mutex);
        model_->endpoints[id] = EndpointRecord{flow, DEVICE_STATE_ACTIVE};
    }
    std::shared_ptr<StandInModel> model = model_;
    model_->post([model, id] {
        notify_registered<IMMNotificationClient>(
            *model, [&] { return model->clients; },
            [&](IMMNotificationClient* client) {
                client->OnDeviceAdded(id.c_str());
                client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE);
            });
    });
}

void StandInAudioService::remove_endpoint(const std::wstring& id) {
    std::vector<int> disconnected;
    {
        std::lock_guard lock(model_->mutex);
        model_->endpoints.at(id).state = DEVICE_STATE_NOTPRESENT;
        for (const auto& manager : model_->managers) {
            if (manager->endpoint == id) manager->invalidated = true;
        }
        for (const SessionRecord& session : model_->sessions) {
            if (session.endpoint == id && !session.disconnected) disconnected.push_back(session.number);
        }
    }
    for (int session : disconnected) disconnect(session, DisconnectReasonDeviceRemoval);
    std::shared_ptr<StandInModel> model = model_;
    model_->post([model, id] {
        notify_registered<IMMNotificationClient>(
            *model, [&] { return model->clients; },
            [&](IMMNotificationClient* client) {
                client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT);
                client->OnDeviceRemoved(id.c_str());
            });
    });
}

int StandInAudioService::create_session(const std::wstring& endpoint, DWORD pid, AudioSessionState state,
                                        SessionKind kind) {
    int number = 0;
    std::vector<std::shared_ptr<ManagerRecord>> told;
    {
        std::lock_guard lock(model_->mutex);
        number = static_cast<int>(model_->sessions.size()) + 1;
        SessionRecord record;
        record.number = number;
        record.endpoint = endpoint;
        record.pid = pid;
        record.state = state;
        record.kind = kind;
        record.listed = !model_->late_listing;
        model_->sessions.push_back(record);
        for (const auto& manager : model_->managers) {
            if (manager->endpoint != endpoint || manager->invalidated || manager->sinks.empty()) continue;
            if (!manager->counted) {
                // Held back until the first list of sessions, i.e. lost.
                ++model_->discarded;
                continue;
            }
            if (manager->notify) told.push_back(manager);
        }
    }
    std::shared_ptr<StandInModel> model = model_;
    for (const auto& manager : told) {
        model_->post([model, manager, number] {
            notify_registered<IAudioSessionNotification>(
                *model, [&] { return manager->sinks; },
                [&](IAudioSessionNotification* sink) {
                    const ComPtr<IAudioSessionControl> session =
                        adopt_reference<IAudioSessionControl>(make_object<StandInSession>(model, number));
                    sink->OnSessionCreated(session.Get());
                });
        });
    }
    return number;
}

void StandInAudioService::set_state(int session, AudioSessionState state) {
    {
        std::lock_guard lock(model_->mutex);
        model_->session(session)->state = state;
    }
    std::shared_ptr<StandInModel> model = model_;
    model_->post([model, session, state] {
        notify_registered<IAudioSessionEvents>(
            *model, [&] { return model->session(session)->events; },
            [&](IAudioSessionEvents* events) { events->OnStateChanged(state); });
    });
}

void StandInAudioService::exit_process(DWORD pid) {
    std::vector<int> ended;
    {
        std::lock_guard lock(model_->mutex);
        for (const SessionRecord& session : model_->sessions) {
            if (session.pid == pid && session.state != AudioSessionStateExpired)
                ended.push_back(session.number);
        }
    }
    for (int session : ended) set_state(session, AudioSessionStateExpired);
}

void StandInAudioService::disconnect(int session, AudioSessionDisconnectReason reason) {
    {
        std::lock_guard lock(model_->mutex);
        model_->session(session)->disconnected = true;
    }
    std::shared_ptr<StandInModel> model = model_;
    model_->post([model, session, reason] {
        notify_registered<IAudioSessionEvents>(
            *model, [&] { return model->session(session)->events; },
            [&](IAudioSessionEvents* events) { events->OnSessionDisconnected(reason); });
    });
}

void StandInAudioService::stop_service(bool announced) {
    std::vector<int> disconnected;
    std::vector<IAudioSessionNotification*> released;
    {
        std::lock_guard lock(model_->mutex);
        model_->service_running = false;
        for (SessionRecord& session : model_->sessions) {
            if (session.gone) continue;
            session.gone = true;
            if (!session.disconnected) disconnected.push_back(session.number);
        }
        // The service's references to the sinks end with it.
        for (const auto& manager : model_->managers) {
            manager->dead = true;
            released.insert(released.end(), manager->sinks.begin(), manager->sinks.end());
            manager->sinks.clear();
        }
    }
    for (IAudioSessionNotification* sink : released) sink->Release();
    for (int session : disconnected) {
        if (announced) {
            disconnect(session, DisconnectReasonServerShutdown);
        } else {
            std::lock_guard lock(model_->mutex);
            model_->session(session)->disconnected = true;
        }
    }
    // Nor does it hold the sessions' event sinks any longer, once the
    // disconnection is told.
    deliver_notifications();
    std::vector<IAudioSessionEvents*> events;
    {
        std::lock_guard lock(model_->mutex);
        for (SessionRecord& session : model_->sessions) {
            if (!session.gone) continue;
            events.insert(events.end(), session.events.begin(), session.events.end());
            session.events.clear();
        }
    }
    for (IAudioSessionEvents* sink : events) sink->Release();
}

void StandInAudioService::start_service() {
    std::lock_guard lock(model_->mutex);
    model_->service_running = true;
}

void StandInAudioService::list_new_sessions_late(bool late) {
    std::lock_guard lock(model_->mutex);
    model_->late_listing = late;
}

void StandInAudioService::catch_up() {
    std::lock_guard lock(model_->mutex);
    for (SessionRecord& session : model_->sessions) session.listed = true;
}

void StandInAudioService::refuse_session_enumeration(bool refuse) {
    std::lock_guard lock(model_->mutex);
    model_->refuse_enumeration = refuse;
}

void StandInAudioService::after_session_registration(std::function<void()> action) {
    std::lock_guard lock(model_->mutex);
    model_->after_registration = std::move(action);
}

void StandInAudioService::deliver_notifications() {
    std::unique_lock lock(model_->mutex);
    model_->changed.wait(lock, [&] { return model_->queue.empty() && !model_->delivering; });
}

std::vector<std::string> StandInAudioService::violations() const {
    std::lock_guard lock(model_->mutex);
    return model_->violations;
}

int StandInAudioService::live_objects() const {
    std::lock_guard lock(model_->mutex);
    return static_cast<int>(std::count_if(model_->objects.begin(), model_->objects.end(),
                                          [](const auto& object) { return object->alive(); }));
}

int StandInAudioService::registered_sinks() const {
    std::lock_guard lock(model_->mutex);
    std::size_t count = model_->clients.size();
    for (const auto& manager : model_->managers) count += manager->sinks.size();
    for (const SessionRecord& session : model_->sessions) count += session.events.size();
    return static_cast<int>(count);
}

int StandInAudioService::discarded_notifications() const {
    std::lock_guard lock(model_->mutex);
    return model_->discarded;
}

}  // namespace sidecar::testing
