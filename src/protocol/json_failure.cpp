#include "protocol/json_failure.h"

namespace sidecar {

std::string_view failure_text(JsonFailure kind) {
    switch (kind) {
        case JsonFailure::eof_list:
            return "EOF while parsing a list";
        case JsonFailure::eof_object:
            return "EOF while parsing an object";
        case JsonFailure::eof_string:
            return "EOF while parsing a string";
        case JsonFailure::eof_value:
            return "EOF while parsing a value";
        case JsonFailure::expected_colon:
            return "expected `:`";
        case JsonFailure::expected_list_end:
            return "expected `,` or `]`";
        case JsonFailure::expected_object_end:
            return "expected `,` or `}`";
        case JsonFailure::expected_ident:
            return "expected ident";
        case JsonFailure::expected_value:
            return "expected value";
        case JsonFailure::invalid_escape:
            return "invalid escape";
        case JsonFailure::invalid_number:
            return "invalid number";
        case JsonFailure::number_out_of_range:
            return "number out of range";
        case JsonFailure::control_character:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case JsonFailure::key_must_be_string:
            return "key must be a string";
        case JsonFailure::lone_surrogate:
            return "lone leading surrogate in hex escape";
        case JsonFailure::unexpected_end_of_hex:
            return "unexpected end of hex escape";
        case JsonFailure::trailing_comma:
            return "trailing comma";
        case JsonFailure::trailing_characters:
            return "trailing characters";
        case JsonFailure::recursion_limit:
            return "recursion limit exceeded";
        case JsonFailure::record:
            break;
    }
    return {};
}

bool is_early_end(JsonFailure kind) {
    return kind == JsonFailure::eof_list || kind == JsonFailure::eof_object ||
           kind == JsonFailure::eof_string || kind == JsonFailure::eof_value;
}

}  // namespace sidecar
