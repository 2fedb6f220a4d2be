// How finely microphone use can be traced on this system: to single
// processes, or only to devices. Found by asking the audio system whether it
// offers its list of process objects.
//
// detect_mic_activity_mode asks anew on every call and caches nothing; it may
// run on any thread, also while a watcher runs.
#pragma once

#include <string_view>

namespace sidecar {

enum class MicActivityMode { per_app, device_only };

// "per_app" or "device_only", as the host reads it.
std::string_view mic_activity_mode_name(MicActivityMode mode);

// One AudioObjectHasProperty on the system object for its process-object
// list: true gives per_app, anything else device_only.
MicActivityMode detect_mic_activity_mode();

}  // namespace sidecar
