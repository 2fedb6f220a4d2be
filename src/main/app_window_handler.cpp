// app.window: the bounds of the first qualifying window of a process, or of
// the process responsible for it, or a null window.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "main/handlers.h"
#include "platform/window_bounds.h"
#include "protocol/response.h"

namespace sidecar {

namespace {

constexpr std::string_view NEEDS_A_PID = "app.window needs a pid";

// The pid when params is an object whose "pid" is an integer written without
// sign, fraction or exponent, in the range of an unsigned 32-bit number. The
// reader keeps such integers, and only them, as unsigned 64-bit numbers.
std::optional<std::uint32_t> requested_pid(const JsonValue& params) {
    const auto* object = params.get_if<JsonObject>();
    if (object == nullptr) return std::nullopt;
    const JsonValue* pid = object->find("pid");
    if (pid == nullptr) return std::nullopt;
    const auto* number = pid->get_if<std::uint64_t>();
    if (number == nullptr || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

JsonValue window_value(const std::optional<WindowBounds>& bounds) {
    if (!bounds) return JsonValue(nullptr);
    return JsonObject{{"height", JsonValue(bounds->height)},
                      {"width", JsonValue(bounds->width)},
                      {"x", JsonValue(bounds->x)},
                      {"y", JsonValue(bounds->y)}};
}

}  // namespace

Answer handle_app_window(const JsonValue& params, HandlerContext&) {
    std::optional<std::uint32_t> pid = requested_pid(params);
    if (!pid) return error_answer(ERROR_BAD_REQUEST, std::string(NEEDS_A_PID));
    return ok_answer(JsonObject{{"window", window_value(find_app_window(*pid))}});
}

}  // namespace sidecar
