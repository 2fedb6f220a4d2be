#include "platform/macos/core_audio_source.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/macos/audio_properties.h"
#include "platform/macos/cf_ref.h"
#include "platform/macos/four_char_codes.h"
#include "platform/macos/notification_thread.h"
#include "support/utf8.h"

namespace sidecar {

namespace {

// proc_name's buffer: the longest name it hands out.
constexpr std::uint32_t NAME_BUFFER_SIZE = 256;

// The process's name, as the system library gives it; empty when it gives
// none.
std::string process_name(std::uint32_t pid) {
    char buffer[NAME_BUFFER_SIZE] = {};
    const int length = proc_name(static_cast<int>(pid), buffer, NAME_BUFFER_SIZE);
    if (length <= 0) return {};
    const auto size = std::min(static_cast<std::size_t>(length), sizeof(buffer));
    return decode_utf8_lossy(std::string_view(buffer, size));
}

// The string's text in UTF-8; none when it does not convert.
std::optional<std::string> string_text(CFStringRef string) {
    const CFIndex length = CFStringGetLength(string);
    const CFIndex maximum = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8);
    if (maximum < 0) return std::nullopt;  // kCFNotFound: too long to say
    const CFIndex capacity = maximum + 1;
    std::string buffer(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8)) return std::nullopt;
    return decode_utf8_lossy(std::string_view(buffer.c_str()));  // up to the first zero byte
}

// The bundle identifier's text; empty when there is none or it does not
// convert.
std::string bundle_identifier(AudioObjectID process) {
    const CFRef<CFStringRef> string = read_string(process, kAudioProcessPropertyBundleID);
    // Released all the same when it is not a string, which it must not be
    // taken for.
    if (!string || CFGetTypeID(string.get()) != CFStringGetTypeID()) return {};
    return string_text(string.get()).value_or(std::string());
}

// The process the system holds responsible for pid (private to the
// system, so it may be missing: then, or when it has no answer, pid
// itself).
pid_t responsible_pid(pid_t pid) {
    if (responsibility_get_pid_responsible_for_pid == nullptr) return pid;
    const pid_t responsible = responsibility_get_pid_responsible_for_pid(pid);
    return responsible > 0 ? responsible : pid;
}

// The path of the process's executable; none when the system gives none.
std::optional<std::string> executable_path(pid_t pid) {
    char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
    const int length = proc_pidpath(pid, buffer, sizeof(buffer));
    if (length <= 0) return std::nullopt;
    return std::string(buffer, ::strnlen(buffer, std::min(static_cast<std::size_t>(length), sizeof(buffer))));
}

// The innermost application bundle (a directory named *.app) that holds
// the file at path; empty when none does.
std::string enclosing_application(const std::string& path) {
    constexpr std::string_view SUFFIX = ".app/";
    for (std::size_t end = path.rfind(SUFFIX); end != std::string::npos && end > 0;
         end = path.rfind(SUFFIX, end - 1)) {
        // A name of its own before the suffix: "/x/.app/" is no bundle.
        if (path[end - 1] != '/') return path.substr(0, end + SUFFIX.size() - 1);
    }
    return {};
}

// The identifier of the bundle at the directory path; empty when there is
// no bundle there, it has no identifier, or the identifier does not
// convert.
std::string bundle_identifier_at(const std::string& directory) {
    const CFRef<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(directory.data()),
        static_cast<CFIndex>(directory.size()), true));
    if (!url) return {};
    const CFRef<CFBundleRef> bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
    if (!bundle) return {};
    // Borrowed from the bundle (the Get rule), which outlives its use here.
    const CFStringRef identifier = CFBundleGetIdentifier(bundle.get());
    if (identifier == nullptr || CFGetTypeID(identifier) != CFStringGetTypeID()) return {};
    return string_text(identifier).value_or(std::string());
}

}  // namespace

OSStatus on_property_changed(AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                             void* client_data) noexcept {
    if (client_data != nullptr) static_cast<WakeSender*>(client_data)->wake();
    return 0;
}

OSStatus on_service_restarted(AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                              void* client_data) noexcept {
    if (client_data != nullptr) static_cast<WakeSender*>(client_data)->note_restart();
    return 0;
}

Expected<std::unique_ptr<CoreAudioSource>, std::string> CoreAudioSource::open(SignalSender wake,
                                                                              MicActivityMode mode) {
    // Without it no notification would reach a listener.
    if (!deliver_notifications_on_own_thread()) return unexpected(std::string(LISTENER_REFUSED_TEXT));
    std::unique_ptr<CoreAudioSource> source(
        new CoreAudioSource(WakeSenderLease(std::move(wake)), mode == MicActivityMode::per_app));
    if (!source->add_listener(kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
        return unexpected(std::string(LISTENER_REFUSED_TEXT));
    }
    source->listen_to_system();
    return source;
}

CoreAudioSource::CoreAudioSource(WakeSenderLease wake_sender, bool per_app)
    : wake_sender_(std::move(wake_sender)), per_app_(per_app) {}

CoreAudioSource::~CoreAudioSource() {
    // All of them before the record their listeners carry is given back.
    forget_registrations();
}

void CoreAudioSource::forget_registrations() {
    // In registration order, the device list first.
    for (ListenerRegistration& registration : registrations_) registration = ListenerRegistration();
    registrations_.clear();
    listened_stream_lists_.clear();
    listened_devices_.clear();
    listened_processes_.clear();
}

void CoreAudioSource::listen_to_system() {
    const auto registered = [&](AudioObjectPropertySelector selector) {
        return std::any_of(registrations_.begin(), registrations_.end(), [&](const ListenerRegistration& r) {
            return r.object() == kAudioObjectSystemObject && r.selector() == selector;
        });
    };
    // A refusal is tried again at the next scan.
    if (!registered(kAudioHardwarePropertyDevices)) {
        add_listener(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    }
    if (!registered(kAudioHardwarePropertyServiceRestarted)) {
        add_listener(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, on_service_restarted);
    }
    if (per_app_ && !registered(kAudioHardwarePropertyProcessObjectList)) {
        add_listener(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    }
}

std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>>
CoreAudioSource::registrations_for_testing() const {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> pairs;
    for (const ListenerRegistration& registration : registrations_) {
        pairs.emplace_back(registration.object(), registration.selector());
    }
    return pairs;
}

bool CoreAudioSource::add_listener(AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyListenerProc procedure,
                                   AudioObjectPropertyScope scope) {
    std::optional<ListenerRegistration> registration =
        ListenerRegistration::add(object, selector, procedure, wake_sender_.get(), scope);
    if (!registration) return false;
    registrations_.push_back(std::move(*registration));
    return true;
}

void CoreAudioSource::listen_to(AudioObjectID object, AudioObjectPropertySelector selector,
                                std::unordered_set<AudioObjectID>& listened, AudioObjectPropertyScope scope) {
    // A refused registration is tried again at the next scan.
    if (!listened.contains(object) && add_listener(object, selector, on_property_changed, scope))
        listened.insert(object);
}

void CoreAudioSource::prune(const std::vector<AudioObjectID>& present, AudioObjectPropertySelector selector,
                            std::unordered_set<AudioObjectID>& listened) {
    // An object that is gone (or no longer counts) loses its listener, with
    // the audio system as well as here (erasing its registration removes
    // it), so that no listener outlives its record; if the object returns,
    // it is registered anew.
    const auto is_present = [&](AudioObjectID id) {
        return std::find(present.begin(), present.end(), id) != present.end();
    };
    std::erase_if(listened, [&](AudioObjectID id) { return !is_present(id); });
    std::erase_if(registrations_, [&](const ListenerRegistration& registration) {
        return registration.object() != kAudioObjectSystemObject && registration.selector() == selector &&
               !is_present(registration.object());
    });
}

// Keeps a listener on every device's input streams and on every input
// device's running state, forgets the devices that are gone or no longer
// count, and tells whether any input device is running.
bool CoreAudioSource::read_devices() {
    const std::vector<AudioObjectID> devices = read_id_list(
        kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
    std::vector<AudioObjectID> inputs;
    for (AudioObjectID device : devices) {
        // Listened to before it is read, so that a stream that comes in
        // between is not missed.
        listen_to(device, kAudioDevicePropertyStreams, listened_stream_lists_,
                  kAudioObjectPropertyScopeInput);
        if (!read_id_list(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).empty()) {
            inputs.push_back(device);
        }
    }
    prune(devices, kAudioDevicePropertyStreams, listened_stream_lists_);

    bool running = false;
    for (AudioObjectID device : inputs) {
        listen_to(device, kAudioDevicePropertyDeviceIsRunningSomewhere, listened_devices_);
        const std::optional<UInt32> value = read_uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere);
        if (value && *value != 0) running = true;
    }
    prune(inputs, kAudioDevicePropertyDeviceIsRunningSomewhere, listened_devices_);
    return running;
}

// Keeps a listener on every process object's capture state (a capture on a
// device that already runs changes nothing else), forgets the objects that
// are gone, and lists the capturing processes.
std::vector<AppInfo> CoreAudioSource::read_processes() {
    const std::vector<AudioObjectID> processes = read_id_list(
        kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal);
    std::vector<AppInfo> apps;
    for (AudioObjectID process : processes) {
        listen_to(process, kAudioProcessPropertyIsRunningInput, listened_processes_);
        const std::optional<UInt32> capturing = read_uint32(process, kAudioProcessPropertyIsRunningInput);
        if (!capturing || *capturing == 0) continue;
        const std::optional<UInt32> pid = read_uint32(process, kAudioProcessPropertyPID);
        if (!pid) continue;
        if (find_responsible_) process_pids_[process] = *pid;

        AppInfo app;
        app.pid = *pid;
        app.name = process_name(app.pid);
        app.appId = bundle_identifier(process);
        if (app.appId.empty()) app.appId = app.name;
        apps.push_back(std::move(app));
    }
    if (find_responsible_) {
        for (AppInfo& app : apps) app.responsible = responsible_identity(app, processes);
        std::erase_if(process_pids_, [&](const auto& entry) {
            return std::find(processes.begin(), processes.end(), entry.first) == processes.end();
        });
    }
    prune(processes, kAudioProcessPropertyIsRunningInput, listened_processes_);
    std::sort(apps.begin(), apps.end());
    return apps;
}

ProcessIdentity CoreAudioSource::responsible_identity(const AppInfo& app,
                                                      const std::vector<AudioObjectID>& processes) {
    const auto pid = static_cast<std::uint32_t>(responsible_pid(static_cast<pid_t>(app.pid)));
    if (pid == app.pid) return ProcessIdentity{app.pid, app.appId, app.name};

    ProcessIdentity responsible{pid, {}, process_name(pid)};
    // The audio system's word where the process is one of its clients.
    if (std::optional<AudioObjectID> process = process_object_of(pid, processes)) {
        responsible.appId = bundle_identifier(*process);
    }
    // Else the application bundle that holds its executable.
    if (responsible.appId.empty()) {
        if (std::optional<std::string> path = executable_path(static_cast<pid_t>(pid))) {
            const std::string application = enclosing_application(*path);
            if (!application.empty()) responsible.appId = bundle_identifier_at(application);
        }
    }
    if (responsible.appId.empty()) responsible.appId = responsible.name;
    return responsible;
}

std::optional<AudioObjectID> CoreAudioSource::process_object_of(std::uint32_t pid,
                                                                const std::vector<AudioObjectID>& processes) {
    for (AudioObjectID process : processes) {
        auto known = process_pids_.find(process);
        if (known != process_pids_.end() && known->second != pid) continue;
        // Read once for an object not seen before, and again for the one
        // that matches, so that an object id the system gave to another
        // process since is not believed.
        const std::optional<UInt32> read = read_uint32(process, kAudioProcessPropertyPID);
        if (!read) {
            process_pids_.erase(process);
            continue;
        }
        process_pids_[process] = *read;
        if (*read == pid) return process;
    }
    return std::nullopt;
}

ActivitySnapshot CoreAudioSource::snapshot() {
    if (wake_sender_.get()->take_restart()) forget_registrations();
    listen_to_system();
    const bool running = read_devices();
    if (!per_app_) return ActivitySnapshot{{}, running};
    ActivitySnapshot snapshot{read_processes(), false};
    snapshot.active = !snapshot.apps.empty();
    return snapshot;
}

std::optional<std::chrono::milliseconds> CoreAudioSource::poll_interval(
    const ActivitySnapshot& snapshot) const {
    if (per_app_ && snapshot.active) return ACTIVE_POLL_INTERVAL;
    return std::nullopt;
}

Expected<std::unique_ptr<ActivitySource>, std::string> open_activity_source(SignalSender wake) {
    auto opened = CoreAudioSource::open(std::move(wake), detect_mic_activity_mode());
    if (!opened) return unexpected(std::move(opened).error());
    return std::unique_ptr<ActivitySource>(std::move(opened).value());
}

}  // namespace sidecar
