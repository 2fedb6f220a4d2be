#include "protocol/json_failure.h"

#include <charconv>
#include <cstdint>
#include <variant>

#include "protocol/json_writer.h"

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

namespace {

// The quoted form of a string inside a failure text: quotes and backslashes
// escaped, control characters shown as \u{..}.
void append_quoted_for_description(std::string& out, const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

}  // namespace

std::string describe_found_value(const JsonValue& value) {
    std::string out;
    append_found_value(out, value);
    return out;
}

void append_found_value(std::string& out, const JsonValue& value) {
    struct Describe {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "boolean `true`" : "boolean `false`"; }
        void operator()(std::uint64_t u) const {
            out += "integer `";
            append_integer(out, u);
            out += '`';
        }
        void operator()(std::int64_t i) const {
            out += "integer `";
            append_integer(out, i);
            out += '`';
        }
        void operator()(double d) const {
            out += "floating point `";
            write_json_double(out, d);
            out += '`';
        }
        void operator()(const std::string& s) const {
            out += "string ";
            append_quoted_for_description(out, s);
        }
        void operator()(const JsonArray&) const { out += "sequence"; }
        void operator()(const JsonObject&) const { out += "map"; }
    };
    std::visit(Describe{out}, value.storage());
}

}  // namespace sidecar
