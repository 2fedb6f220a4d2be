// The Windows opener of the microphone-activity source.
#include "platform/activity_source.h"

namespace sidecar {

namespace {

constexpr const char* SESSIONS_UNAVAILABLE_TEXT = "Windows wouldn't report changes in microphone use";

}  // namespace

Expected<std::unique_ptr<ActivitySource>, std::string> open_activity_source(SignalSender) {
    return unexpected(std::string(SESSIONS_UNAVAILABLE_TEXT));
}

}  // namespace sidecar
