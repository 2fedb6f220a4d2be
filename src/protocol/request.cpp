#include "protocol/request.h"

#include <optional>

#include "protocol/json_reader.h"

namespace sidecar {

using namespace json_failure;

namespace {

constexpr std::string_view EXPECTED_REQUEST = "struct Request";
constexpr std::string_view EXPECTED_STRING = "a string";

// A method must be a JSON string.
bool read_method(JsonReader& reader, std::string& out) {
    const auto c = reader.skip_whitespace();
    if (!c) {
        reader.fail_at_peek(EOF_VALUE);
        return false;
    }
    if (*c != '"') {
        reader.fail_invalid_type(EXPECTED_STRING);
        return false;
    }
    reader.eat();
    return reader.read_string_body(out);
}

// Where the params value lies in the line; it is read into a value only
// once the method is known.
struct ParamsText {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool present = false;
};

bool skip_params(JsonReader& reader, ParamsText& params) {
    reader.skip_whitespace();
    params.begin = reader.consumed();
    if (!reader.skip_value()) return false;
    params.end = reader.consumed();
    params.present = true;
    return true;
}

bool read_object_form(JsonReader& reader, Request& request, ParamsText& params) {
    bool have_id = false;
    bool have_method = false;
    bool have_params = false;
    for (bool first = true;; first = false) {
        std::string key;
        const JsonReader::Next next = reader.next_member(first, key);
        if (next == JsonReader::Next::failed) return false;
        if (next == JsonReader::Next::end) break;

        bool* seen = key == "id" ? &have_id : key == "method" ? &have_method : key == "params" ? &have_params : nullptr;
        if (seen && *seen) {
            reader.fail_unplaced("duplicate field `" + key + "`");
            return false;
        }
        if (!reader.read_colon()) return false;
        if (key == "id") {
            if (!reader.read_value(request.id)) return false;
        } else if (key == "method") {
            if (!read_method(reader, request.method)) return false;
        } else if (key == "params") {
            if (!skip_params(reader, params)) return false;
        } else if (!reader.skip_value()) {
            return false;
        }
        if (seen) *seen = true;
    }
    if (!have_id) {
        reader.fail_unplaced("missing field `id`");
        return false;
    }
    if (!have_method) {
        reader.fail_unplaced("missing field `method`");
        return false;
    }
    return true;
}

// Where the object form ends: the closing brace is consumed when it is
// there, even after a failure, which is where unplaced failures are placed.
void end_object(JsonReader& reader) {
    const auto c = reader.skip_whitespace();
    if (c == '}') {
        reader.eat();
    } else if (c == ',') {
        reader.fail_at_peek(TRAILING_COMMA);
    } else if (c) {
        reader.fail_at_peek(TRAILING_CHARACTERS);
    } else {
        reader.fail_at_peek(EOF_OBJECT);
    }
}

bool read_array_form(JsonReader& reader, Request& request, ParamsText& params) {
    auto too_short = [&](int length) {
        if (!reader.failed()) {
            reader.fail_unplaced("invalid length " + std::to_string(length) +
                                 ", expected struct Request with 3 elements");
        }
        return false;
    };
    using Next = JsonReader::Next;
    if (reader.next_element(true) != Next::item) return too_short(0);
    if (!reader.read_value(request.id)) return false;
    if (reader.next_element(false) != Next::item) return too_short(1);
    if (!read_method(reader, request.method)) return false;
    const Next third = reader.next_element(false);
    if (third != Next::item) return third == Next::end;
    return skip_params(reader, params);
}

// Where the array form ends; a fourth element is trailing characters.
void end_array(JsonReader& reader) {
    const auto c = reader.skip_whitespace();
    if (c == ']') {
        reader.eat();
    } else if (c == ',') {
        reader.eat();
        reader.fail_at_peek(reader.skip_whitespace() == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
    } else if (c) {
        reader.fail_at_peek(TRAILING_CHARACTERS);
    } else {
        reader.fail_at_peek(EOF_LIST);
    }
}

void read_request(JsonReader& reader, Request& request, ParamsText& params) {
    const auto c = reader.skip_whitespace();
    if (!c) {
        reader.fail_at_peek(EOF_VALUE);
        return;
    }
    if (*c != '{' && *c != '[') {
        reader.fail_invalid_type(EXPECTED_REQUEST);
        return;
    }
    reader.enter_nested();  // the first level never exceeds the limit
    reader.eat();
    if (*c == '{') {
        read_object_form(reader, request, params);
        end_object(reader);
    } else {
        read_array_form(reader, request, params);
        end_array(reader);
    }
    reader.leave_nested();
    reader.place_failure();
}

}  // namespace

Expected<Request, std::string> decode_request(std::string_view line) { return decode_request(line, nullptr); }

Expected<Request, std::string> decode_request(std::string_view line, bool (*reads_params)(std::string_view method)) {
    JsonReader reader(line);
    Request request;
    ParamsText params;
    read_request(reader, request, params);
    if (!reader.failed() && reader.skip_whitespace()) reader.fail_at_peek(TRAILING_CHARACTERS);
    if (reader.failed()) {
        const JsonError& error = reader.error();
        return unexpected(error.text + " at line 1 column " + std::to_string(error.column));
    }
    if (params.present && (reads_params == nullptr || reads_params(request.method))) {
        // Already checked in place, so this reading cannot fail.
        JsonReader again(line.substr(params.begin, params.end - params.begin));
        again.read_value(request.params);
    }
    return request;
}

}  // namespace sidecar
