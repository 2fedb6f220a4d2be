// What the activity watcher sees of the platform's audio system: one scan's
// answer (ActivitySnapshot), the two-operation interface that produces it
// (ActivitySource), the signals the watcher thread waits for, and the opener
// every platform implements. Knows nothing of the wire.
//
// Threads: open_activity_source runs on the main thread. The source it
// returns is then handed to the watcher thread, which alone uses and
// destroys it. The platform's notification threads only send Signal::wake
// (support/signal_channel.h), which allocates nothing; every procedure the
// platform's audio system calls is noexcept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/expected.h"
#include "support/signal_channel.h"

namespace sidecar {

// Who a process is, as an entry names it.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::string appId;  // bundle (or application) identifier, or a copy of name where there is none
    std::string name;   // as the system names the process; may be empty

    // By pid, then appId, then name; strings byte by byte as unsigned bytes.
    friend bool operator<(const ProcessIdentity& a, const ProcessIdentity& b) {
        return std::tie(a.pid, a.appId, a.name) < std::tie(b.pid, b.appId, b.name);
    }
    friend bool operator==(const ProcessIdentity& a, const ProcessIdentity& b) = default;
};

// One process that captures audio.
struct AppInfo {
    std::uint32_t pid = 0;
    std::string appId;  // bundle identifier, or a copy of name where there is none
    std::string name;   // as the system names the process; may be empty
    // The process the system holds responsible for this one (the
    // application a helper works for; the process itself where it is its
    // own), with the same rules for appId and name. Filled only by a source
    // asked to (ActivitySource::set_responsible_lookup); none otherwise.
    std::optional<ProcessIdentity> responsible = std::nullopt;

    // By pid, then appId, then name (strings byte by byte as unsigned
    // bytes), then responsible, none first.
    friend bool operator<(const AppInfo& a, const AppInfo& b) {
        return std::tie(a.pid, a.appId, a.name, a.responsible) <
               std::tie(b.pid, b.appId, b.name, b.responsible);
    }
    friend bool operator==(const AppInfo& a, const AppInfo& b) = default;
};

struct ActivitySnapshot {
    std::vector<AppInfo> apps;  // ascending; always empty in device-only mode
    bool active = false;

    friend bool operator==(const ActivitySnapshot& a, const ActivitySnapshot& b) = default;
};

class ActivitySource {
public:
    // Removes every listener registration the source holds.
    virtual ~ActivitySource() = default;

    // Takes a new snapshot; may update the source's own records.
    virtual ActivitySnapshot snapshot() = 0;

    // Whether the snapshots from now on fill AppInfo::responsible. Off when
    // the source is opened. A platform that finds the responsible process
    // by walking up the process tree (Linux, Windows) takes the topmost
    // ancestor that runs the same executable (responsible_process.h). A
    // source that cannot tell leaves it none, and the process counts as
    // its own responsible one.
    virtual void set_responsible_lookup(bool enabled) { static_cast<void>(enabled); }

    // The longest the watcher may wait for a wake-up after this snapshot
    // before it scans again by itself; nullopt: wait for a wake-up only.
    virtual std::optional<std::chrono::milliseconds> poll_interval(
        const ActivitySnapshot& snapshot) const = 0;
};

// Opens the platform's activity source on the calling (main) thread: probes
// the mode and registers the first listener(s). Every later change
// notification sends Signal::wake through `wake`. A failure is the text
// activity.watch answers with; nothing is left registered.
Expected<std::unique_ptr<ActivitySource>, std::string> open_activity_source(SignalSender wake);

}  // namespace sidecar
