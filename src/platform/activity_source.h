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

// One process that captures audio.
struct AppInfo {
    std::uint32_t pid = 0;
    std::string appId;  // bundle identifier, or a copy of name where there is none
    std::string name;   // as the system names the process; may be empty

    // By pid, then appId, then name; strings byte by byte as unsigned bytes.
    friend bool operator<(const AppInfo& a, const AppInfo& b) {
        return std::tie(a.pid, a.appId, a.name) < std::tie(b.pid, b.appId, b.name);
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
