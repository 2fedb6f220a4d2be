#include "platform/mic_activity_mode.h"

namespace sidecar {

// PipeWire ties every capture stream to the client that opened it, and so
// to a process: always per_app.
MicActivityMode detect_mic_activity_mode() {
    return MicActivityMode::per_app;
}

}  // namespace sidecar
