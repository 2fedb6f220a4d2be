// app.window: the bounds of the first qualifying window of a process, or of
// the process responsible for it, or a null window.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "main/handlers.h"
#include "platform/window_bounds.h"
#include "protocol/params_member.h"
#include "protocol/response.h"

namespace sidecar {

namespace {

constexpr std::string_view NEEDS_A_PID = "app.window needs a pid";

// A pid as written: an integer without sign, fraction or exponent, in the
// range of an unsigned 32-bit number. The text is a well-formed JSON value,
// so digits alone are an integer without leading zeros.
std::optional<std::uint32_t> pid_of(std::string_view value) {
    std::uint32_t pid = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, pid);
    if (error != std::errc() || stop != end) return std::nullopt;
    return pid;
}

// The pid when params is an object whose "pid" is one.
std::optional<std::uint32_t> requested_pid(std::string_view params) {
    const std::optional<std::string_view> pid = find_member(params, "pid");
    if (!pid) return std::nullopt;
    return pid_of(*pid);
}

JsonValue window_value(const std::optional<WindowBounds>& bounds) {
    if (!bounds) return JsonValue(nullptr);
    return JsonObject{{"height", JsonValue(bounds->height)},
                      {"width", JsonValue(bounds->width)},
                      {"x", JsonValue(bounds->x)},
                      {"y", JsonValue(bounds->y)}};
}

}  // namespace

Answer handle_app_window(std::string_view params, HandlerContext&) {
    std::optional<std::uint32_t> pid = requested_pid(params);
    if (!pid) return error_answer(ERROR_BAD_REQUEST, std::string(NEEDS_A_PID));
    return ok_answer(JsonObject{{"window", window_value(find_app_window(*pid))}});
}

}  // namespace sidecar
