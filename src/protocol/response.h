// The two response envelopes. Each takes its parts over and cannot fail.
//
//   ok:    {"id":<id>,"ok":true,"result":<result>}
//   error: {"error":{"code":<code>,"message":<message>},"id":<id>,"ok":false}
#pragma once

#include <string_view>

#include "protocol/json_value.h"

namespace sidecar {

inline constexpr std::string_view ERROR_BAD_REQUEST = "bad_request";
inline constexpr std::string_view ERROR_UNSUPPORTED = "unsupported";

JsonValue ok_response(JsonValue id, JsonValue result);
JsonValue error_response(JsonValue id, std::string_view code, std::string_view message);

}  // namespace sidecar
