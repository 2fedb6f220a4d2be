// What the activity watcher sees of the audio system: one scan's answer
// (ActivitySnapshot) and the two-operation interface that produces it.
//
// An ActivitySource is owned and used by the watcher thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
    virtual ~ActivitySource() = default;

    // Takes a new snapshot; may update the source's own records.
    virtual ActivitySnapshot snapshot() = 0;

    // The longest the watcher may wait for a wake-up after this snapshot
    // before it scans again by itself; nullopt: wait for a wake-up only.
    virtual std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot& snapshot) const = 0;
};

}  // namespace sidecar
