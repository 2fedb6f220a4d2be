// hello: the handshake. Reports the protocol number, the platform and how
// finely microphone use can be traced, probing the audio system anew on
// every call. Never fails, changes nothing, reads no params.
#include "main/handlers.h"
#include "platform/mic_activity_mode.h"
#include "platform/platform_name.h"
#include "protocol/response.h"

namespace sidecar {

namespace {

constexpr unsigned PROTOCOL_VERSION = 1;

}  // namespace

JsonValue handle_hello(JsonValue id, const JsonValue&, HandlerContext&) {
    const MicActivityMode mode = detect_mic_activity_mode();
    JsonObject capabilities{{"micActivity", JsonValue(mic_activity_mode_name(mode))}};
    JsonObject result{{"capabilities", JsonValue(std::move(capabilities))},
                      {"platform", JsonValue(platform_name())},
                      {"protocol", JsonValue(PROTOCOL_VERSION)}};
    return ok_response(std::move(id), std::move(result));
}

}  // namespace sidecar
