#include "protocol/request.h"

#include <charconv>

#include "protocol/string_bytes.h"

namespace sidecar {

namespace {

constexpr std::string_view EXPECTED_REQUEST = "struct Request";
constexpr std::string_view EXPECTED_STRING = "a string";

// A method must be a JSON string.
bool read_method(JsonReader& reader, std::string& out) {
    out.clear();
    const auto c = reader.skip_whitespace();
    if (!c) {
        reader.fail_at_peek(JsonFailure::eof_value);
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

// What one line's reading fills: the id by read_id (a tree or the compact
// form), the method and where the params are.
template <class ReadId>
struct Fields {
    ReadId read_id;
    std::string& method;
    ParamsText& params;
};

template <class ReadId>
bool read_object_form(JsonReader& reader, Fields<ReadId>& fields, std::string& key_storage) {
    bool have_id = false;
    bool have_method = false;
    bool have_params = false;
    for (bool first = true;; first = false) {
        std::string_view key;
        const JsonReader::Next next = reader.next_member(first, key, key_storage);
        if (next == JsonReader::Next::failed) return false;
        if (next == JsonReader::Next::end) break;

        bool* seen = key == "id"       ? &have_id
                     : key == "method" ? &have_method
                     : key == "params" ? &have_params
                                       : nullptr;
        if (seen && *seen) {
            reader.fail_unplaced("duplicate field `", key, "`");
            return false;
        }
        if (!reader.read_colon()) return false;
        if (seen == &have_id) {
            if (!fields.read_id(reader)) return false;
        } else if (seen == &have_method) {
            if (!read_method(reader, fields.method)) return false;
        } else if (seen == &have_params) {
            if (!skip_params(reader, fields.params)) return false;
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
        reader.fail_at_peek(JsonFailure::trailing_comma);
    } else if (c) {
        reader.fail_at_peek(JsonFailure::trailing_characters);
    } else {
        reader.fail_at_peek(JsonFailure::eof_object);
    }
}

template <class ReadId>
bool read_array_form(JsonReader& reader, Fields<ReadId>& fields) {
    auto too_short = [&](std::string_view length) {
        reader.fail_unplaced("invalid length ", length, ", expected struct Request with 3 elements");
        return false;
    };
    using Next = JsonReader::Next;
    if (reader.next_element(true) != Next::item) return too_short("0");
    if (!fields.read_id(reader)) return false;
    if (reader.next_element(false) != Next::item) return too_short("1");
    if (!read_method(reader, fields.method)) return false;
    const Next third = reader.next_element(false);
    if (third != Next::item) return third == Next::end;
    return skip_params(reader, fields.params);
}

// Where the array form ends; a fourth element is trailing characters.
void end_array(JsonReader& reader) {
    const auto c = reader.skip_whitespace();
    if (c == ']') {
        reader.eat();
    } else if (c == ',') {
        reader.eat();
        reader.fail_at_peek(reader.skip_whitespace() == ']' ? JsonFailure::trailing_comma
                                                            : JsonFailure::trailing_characters);
    } else if (c) {
        reader.fail_at_peek(JsonFailure::trailing_characters);
    } else {
        reader.fail_at_peek(JsonFailure::eof_list);
    }
}

// Reads the whole line; the reader holds the failure, if any.
template <class ReadId>
void read_request(JsonReader& reader, Fields<ReadId>& fields, std::string& key) {
    const auto c = reader.skip_whitespace();
    if (!c) {
        reader.fail_at_peek(JsonFailure::eof_value);
        return;
    }
    if (*c != '{' && *c != '[') {
        reader.fail_invalid_type(EXPECTED_REQUEST);
        return;
    }
    reader.enter_nested();  // the first level never exceeds the limit
    reader.eat();
    if (*c == '{') {
        read_object_form(reader, fields, key);
        end_object(reader);
    } else {
        read_array_form(reader, fields);
        end_array(reader);
    }
    reader.leave_nested();
    reader.place_failure();
    if (!reader.failed() && reader.skip_whitespace()) reader.fail_at_peek(JsonFailure::trailing_characters);
}

JsonValue read_checked_value(std::string_view text) {
    // Already checked in place, so this reading cannot fail.
    JsonReader reader(text);
    JsonValue value;
    reader.read_value(value);
    return value;
}

}  // namespace

Expected<Request, std::string> decode_request(std::string_view line) {
    return decode_request(line, nullptr);
}

Expected<Request, std::string> decode_request(std::string_view line,
                                              bool (*reads_params)(std::string_view method)) {
    JsonReader reader(line);
    Request request;
    ParamsText params;
    auto read_id = [&request](JsonReader& r) { return r.read_value(request.id); };
    Fields<decltype(read_id)> fields{read_id, request.method, params};
    std::string key;
    read_request(reader, fields, key);
    if (reader.failed()) {
        const JsonError& error = reader.error();
        return unexpected(error.text + " at line 1 column " + std::to_string(error.column));
    }
    if (params.present && (reads_params == nullptr || reads_params(request.method))) {
        request.params = read_checked_value(line.substr(params.begin, params.end - params.begin));
    }
    return request;
}

bool RequestDecoder::decode(std::string_view line) {
    id_.clear();
    method_.clear();
    params_text_ = {};
    if (decode_plain(line)) return true;
    if (reader_.failed()) return false;  // a plain value nested too deep
    reader_.reset(line);
    id_.clear();
    method_.clear();
    params_text_ = {};
    // An id's written form is rarely longer than its text: room for that at
    // once spares a huge id the copies of a growing buffer. Pages that are
    // never written cost no memory.
    if (line.size() > CompactJson::KEPT_CAPACITY) id_.text().reserve(line.size());
    ParamsText params;
    auto read_id = [this](JsonReader& r) { return r.read_compact(id_); };
    Fields<decltype(read_id)> fields{read_id, method_, params};
    read_request(reader_, fields, key_);
    if (reader_.failed()) return false;
    if (params.present) params_text_ = line.substr(params.begin, params.end - params.begin);
    return true;
}

// The line as nearly every host writes it, decoded in one pass: an object
// with no white space of its own, keys without escapes, each of "id",
// "method" and "params" at most once, an id that is a short integer, a
// string without escapes or a literal (written as it is read), a method
// without escapes, and every other value plain (JsonReader::skip_plain).
// Such a line cannot fail but by nesting a plain value too deep, and this
// is exactly what the full reading would find, that failure included (the
// reader holds it); for any other line it returns false and the full
// reading starts over.
bool RequestDecoder::decode_plain(std::string_view line) {
    const char* const text = line.data();
    const std::size_t size = line.size();
    reader_.reset(line);
    if (size < 2 || text[0] != '{' || text[1] == '}') return false;
    reader_.enter_nested();  // the request's own level
    bool have_id = false;
    bool have_method = false;
    bool have_params = false;
    std::size_t at = 1;
    for (;;) {
        if (at >= size || text[at] != '"') return false;
        const std::size_t key_end = next_string_special(text, size, at + 1);
        if (key_end == size || text[key_end] != '"') return false;
        const std::string_view key = line.substr(at + 1, key_end - at - 1);
        at = key_end + 1;
        if (at >= size || text[at] != ':') return false;
        ++at;
        if (at >= size) return false;
        if (key == "id") {
            if (have_id || !read_plain_id(line, at)) return false;
            have_id = true;
        } else if (key == "method") {
            if (have_method || text[at] != '"') return false;
            const std::size_t end = next_string_special(text, size, at + 1);
            if (end == size || text[end] != '"') return false;
            method_.assign(text + at + 1, end - at - 1);
            at = end + 1;
            have_method = true;
        } else {
            const bool is_params = key == "params";
            if (is_params && have_params) return false;
            const std::size_t start = at;
            if (!reader_.skip_plain(at)) return false;
            if (is_params) {
                params_text_ = line.substr(start, at - start);
                have_params = true;
            }
        }
        if (at >= size) return false;
        if (text[at] == ',') {
            ++at;
            continue;
        }
        if (text[at] == '}' && at + 1 == size) break;
        return false;
    }
    return have_id && have_method;
}

// An id whose written form is its text: a short integer, a string without
// escapes, a literal.
bool RequestDecoder::read_plain_id(std::string_view line, std::size_t& at) {
    const char* const text = line.data();
    const std::size_t size = line.size();
    const char c = text[at];
    std::size_t end = at;
    if (c == '"') {
        end = next_string_special(text, size, at + 1);
        if (end == size || text[end] != '"') return false;
        ++end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t digits = c == '-' ? at + 1 : at;
        end = digits;
        while (end < size && text[end] >= '0' && text[end] <= '9') ++end;
        const std::size_t count = end - digits;
        // -0 is a float, and leading zeros, fractions and exponents are the
        // full reading's to judge.
        if (count == 0 || count > 18 || (text[digits] == '0' && (count > 1 || c == '-'))) return false;
        if (end < size && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return false;
    } else {
        for (std::string_view word :
             {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (line.substr(at, word.size()) == word) {
                end = at + word.size();
                break;
            }
        }
        if (end == at) return false;
    }
    id_.text().append(text + at, end - at);
    at = end;
    return true;
}

void RequestDecoder::trim() {
    id_.trim();
    reader_.trim();
    params_text_ = {};
    if (method_.capacity() > CompactJson::KEPT_CAPACITY) std::string().swap(method_);
    if (key_.capacity() > CompactJson::KEPT_CAPACITY) std::string().swap(key_);
}

}  // namespace sidecar
