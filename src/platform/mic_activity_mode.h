// How finely microphone use can be traced on this system: to single
// processes, or only to devices. Each platform finds it its own way (macOS:
// whether the audio system offers its list of process objects, and its
// process objects say whether they capture).
//
// detect_mic_activity_mode asks anew on every call and caches nothing; it may
// run on any thread, also while a watcher runs.
#pragma once

#include <string_view>

namespace sidecar {

enum class MicActivityMode { per_app, device_only };

// "per_app" or "device_only", as the host reads it.
constexpr std::string_view mic_activity_mode_name(MicActivityMode mode) {
    return mode == MicActivityMode::per_app ? "per_app" : "device_only";
}

// Implemented by each platform.
MicActivityMode detect_mic_activity_mode();

}  // namespace sidecar
