// JsonReader: a recursive-descent JSON reader over one line of text.
//
// It exposes the reader's primitives as well as whole values, because the
// request decoder drives it member by member. Every failure is recorded
// once, as a text and a column (bytes from the start of the line, 1-based),
// and every operation after a failure is refused. The column is the number
// of bytes consumed when the failure was found, plus one when the failure
// concerns a byte that was looked at but not consumed, and never exceeds the
// length of the input.
//
// Nesting is limited to MAX_DEPTH levels, so the call stack stays bounded
// whatever the input. Not thread-safe; one reader per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_value.h"

namespace sidecar {

// The reader's failure texts, for the decoders that drive it.
namespace json_failure {
inline constexpr const char* EOF_LIST = "EOF while parsing a list";
inline constexpr const char* EOF_OBJECT = "EOF while parsing an object";
inline constexpr const char* EOF_STRING = "EOF while parsing a string";
inline constexpr const char* EOF_VALUE = "EOF while parsing a value";
inline constexpr const char* EXPECTED_COLON = "expected `:`";
inline constexpr const char* EXPECTED_LIST_END = "expected `,` or `]`";
inline constexpr const char* EXPECTED_OBJECT_END = "expected `,` or `}`";
inline constexpr const char* EXPECTED_IDENT = "expected ident";
inline constexpr const char* EXPECTED_VALUE = "expected value";
inline constexpr const char* INVALID_ESCAPE = "invalid escape";
inline constexpr const char* INVALID_NUMBER = "invalid number";
inline constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
inline constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr const char* UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
inline constexpr const char* TRAILING_COMMA = "trailing comma";
inline constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";
inline constexpr const char* TRAILING_CHARACTERS = "trailing characters";
}  // namespace json_failure

struct JsonError {
    std::string text;
    std::size_t column = 0;
};

class JsonReader {
public:
    static constexpr int MAX_DEPTH = 127;

    explicit JsonReader(std::string_view input) : input_(input) {}

    // Skips JSON white space (space, tab, line feed, carriage return) and
    // returns the next byte without consuming it; nullopt at the end.
    std::optional<unsigned char> skip_whitespace();
    void eat() { ++index_; }
    std::size_t consumed() const { return index_; }

    // Reads one value of any kind.
    bool read_value(JsonValue& out);
    // Reads one value of any kind, with every check of read_value, and
    // keeps nothing of it: no strings, arrays or objects are built.
    bool skip_value();

    // Inside an array or object whose opening bracket has been consumed: the
    // separator before the next element or member (none before the first),
    // or the closing bracket, which is left for the caller to consume.
    enum class Next { item, end, failed };
    Next next_element(bool first);
    // For an object, item also means that the member's key has been read.
    Next next_member(bool first, std::string& key);
    // Reads the rest of a string whose opening quote has been consumed.
    bool read_string_body(std::string& out);
    // After a key: white space, then the colon.
    bool read_colon();

    // Records the failure "invalid type: <what was found>, expected
    // <expected>" for the value that starts at the next byte. The value is
    // read to describe it; a syntax failure inside it wins.
    void fail_invalid_type(std::string_view expected);

    // Failure at the consumed position, or at the byte looked at.
    void fail(std::string text);
    void fail_at_peek(std::string text);
    // A failure of the caller's record (missing or duplicate field, wrong
    // length) that is placed later, at the position where the enclosing
    // value's reading stopped (place_failure).
    void fail_unplaced(std::string text);
    void place_failure();

    // Counts one more level of nesting before an array or object is opened.
    bool enter_nested();
    void leave_nested() { ++remaining_depth_; }

    bool failed() const { return error_.has_value(); }
    const JsonError& error() const { return *error_; }

private:
    std::optional<unsigned char> peek() const;
    std::optional<unsigned char> next();

    bool read_array(JsonValue& out);
    bool read_object(JsonValue& out);
    bool read_literal(std::string_view rest);
    bool read_escape(std::string& out);
    bool read_unicode_escape(std::string& out);
    bool read_hex4(unsigned& out);
    bool read_number(bool positive, JsonValue& out);
    bool read_long_integer(std::size_t start, JsonValue& out);
    bool read_fraction(std::size_t start, bool nonzero, JsonValue& out);
    bool read_exponent(std::size_t start, bool nonzero, JsonValue& out);
    bool number_to_double(std::size_t start, JsonValue& out);

    std::string_view input_;
    std::size_t index_ = 0;
    int remaining_depth_ = MAX_DEPTH + 1;
    std::optional<JsonError> error_;
    bool error_placed_ = false;
    // False while a value is skipped: what is read goes to the scratch
    // strings, and no array or object is built.
    bool keeping_ = true;
    std::string scratch_text_;
    std::string scratch_key_;
};

// The text the reader gives for a value found where another was expected:
// null, boolean `true`, integer `42`, floating point `1.5`, string "a",
// sequence, map.
std::string describe_found_value(const JsonValue& value);

}  // namespace sidecar
