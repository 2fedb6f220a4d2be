// The Linux platform's activity source: PipeWire.
#include <memory>
#include <string>
#include <utility>

#include "platform/activity_source.h"
#include "platform/linux/pipewire_source.h"

namespace sidecar {

Expected<std::unique_ptr<ActivitySource>, std::string> open_activity_source(Sender<Signal> wake) {
    auto source = PipeWireSource::open(std::move(wake));
    if (!source) return unexpected(std::move(source).error());
    return std::unique_ptr<ActivitySource>(std::move(*source));
}

}  // namespace sidecar
