// The kinds of failure the JSON reader and the request decoder report, and
// the text of each: the words a host reads after "Not a request: ".
//
// A kind's text is fixed, except for the record's own failures, whose text
// is completed by a detail (the field, the length, what was found and what
// was expected): see append_failure_text. Pure data, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json_value.h"

namespace sidecar {

enum class JsonFailure {
    // Syntax: the line is not well-formed JSON.
    eof_list,
    eof_object,
    eof_string,
    eof_value,
    expected_colon,
    expected_list_end,
    expected_object_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    control_character,
    key_must_be_string,
    lone_surrogate,
    unexpected_end_of_hex,
    trailing_comma,
    trailing_characters,
    recursion_limit,
    // The request record: the text is the whole failure, given by the
    // decoder (a missing or duplicate field, a wrong length, a value of the
    // wrong type).
    record,
};

// The text of a syntax failure; empty for JsonFailure::record.
std::string_view failure_text(JsonFailure kind);

// Whether the failure is that the text ended too early (inside a list, an
// object, a string, or where a value was due).
bool is_early_end(JsonFailure kind);

// The text the reader gives for a value found where another was expected,
// in an "invalid type" failure: null, boolean `true`, integer `42`,
// floating point `1.5`, string "a", sequence, map.
std::string describe_found_value(const JsonValue& value);
void append_found_value(std::string& out, const JsonValue& value);

}  // namespace sidecar
