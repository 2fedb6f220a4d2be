// hello: the handshake. Reports the protocol number, the platform and how
// finely microphone use can be traced, probing the audio system anew on
// every call. Never fails, changes nothing, reads no params.
#include <string>

#include "main/handlers.h"
#include "platform/mic_activity_mode.h"
#include "platform/platform_name.h"
#include "protocol/json_writer.h"

namespace sidecar {

namespace {

constexpr unsigned PROTOCOL_VERSION = 1;

std::string hello_result(MicActivityMode mode) {
    JsonObject capabilities{{"micActivity", JsonValue(mic_activity_mode_name(mode))}};
    JsonObject result{{"capabilities", JsonValue(std::move(capabilities))},
                      {"platform", JsonValue(platform_name())},
                      {"protocol", JsonValue(PROTOCOL_VERSION)}};
    return to_json(JsonValue(std::move(result)));
}

}  // namespace

Answer handle_hello(std::string_view, HandlerContext&) {
    // Written once for each mode: the answer is the same every time.
    static const std::string per_app = hello_result(MicActivityMode::per_app);
    static const std::string device_only = hello_result(MicActivityMode::device_only);
    return ok_text_answer(detect_mic_activity_mode() == MicActivityMode::per_app ? per_app : device_only);
}

}  // namespace sidecar
