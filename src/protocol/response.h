// The two response envelopes. Each takes its parts over and cannot fail.
//
//   ok:    {"id":<id>,"ok":true,"result":<result>}
//   error: {"error":{"code":<code>,"message":<message>},"id":<id>,"ok":false}
//
// ok_response and error_response build them as values; the append_ forms
// write the same bytes straight from the parts, with the id in its compact
// form (nullptr for a null id), which is how the request loop answers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "protocol/compact_json.h"
#include "protocol/json_value.h"

namespace sidecar {

inline constexpr std::string_view ERROR_BAD_REQUEST = "bad_request";
inline constexpr std::string_view ERROR_UNSUPPORTED = "unsupported";

JsonValue ok_response(JsonValue id, JsonValue result);
JsonValue error_response(JsonValue id, std::string_view code, std::string_view message);

// result_text: the result's compact form.
void append_ok_response(std::string& line, const CompactJson* id, std::string_view result_text);
void append_ok_response(std::string& line, const CompactJson* id, const JsonValue& result);
// The message is the pieces one after the other.
void append_error_response(std::string& line, const CompactJson* id, std::string_view code,
                           std::initializer_list<std::string_view> message);

// The request loop's own two errors: "Unknown method " and the method, and
// "Not a request: " and the failure's text and place, with a null id.
void append_unknown_method_response(std::string& line, const CompactJson& id, std::string_view method);
void append_not_a_request_response(std::string& line, std::string_view failure, std::size_t column);

}  // namespace sidecar
