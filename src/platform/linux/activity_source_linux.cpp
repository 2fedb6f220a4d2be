// The Linux opener of the microphone-activity source: the user's PipeWire.
#include "platform/activity_source.h"
#include "platform/linux/pipewire_source.h"

namespace sidecar {

Expected<std::unique_ptr<ActivitySource>, std::string> open_activity_source(SignalSender wake) {
    Expected<std::unique_ptr<PipeWireSource>, std::string> opened = PipeWireSource::open(std::move(wake));
    if (!opened) return unexpected(std::move(opened).error());
    return std::unique_ptr<ActivitySource>(std::move(opened).value());
}

}  // namespace sidecar
