#include "platform/mic_activity_mode.h"

namespace sidecar {

// Every audio session names the process that created it: always per_app.
MicActivityMode detect_mic_activity_mode() {
    return MicActivityMode::per_app;
}

}  // namespace sidecar
