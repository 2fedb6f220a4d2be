#include "protocol/json_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/json_writer.h"
#include "protocol/string_bytes.h"

namespace sidecar {

namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-8 form of a code point, in out; returns its length.
std::size_t encode_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Where a string's bytes go as it is read: decoded into a string, written in
// compact form, or nowhere. Plain runs hold no quote, backslash or control
// byte; decoded bytes are those an escape stands for.
struct DecodedSink {
    std::string& out;
    void plain(const char* data, std::size_t size) { out.append(data, size); }
    void decoded(const char* data, std::size_t size) { out.append(data, size); }
};
struct WrittenSink {
    std::string& out;
    void plain(const char* data, std::size_t size) {
        // Room for a long run at once and a little more, so that a huge
        // string is not copied again when the closing quote follows it.
        const std::size_t needed = out.size() + size + 2;
        if (needed > out.capacity()) out.reserve(std::max(needed + needed / 8, 2 * out.capacity()));
        out.append(data, size);
    }
    void decoded(const char* data, std::size_t size) {
        write_json_string_body(out, std::string_view(data, size));
    }
};
struct DiscardSink {
    void plain(const char*, std::size_t) {}
    void decoded(const char*, std::size_t) {}
};

}  // namespace

void JsonReader::reset(std::string_view input) {
    input_ = input;
    index_ = 0;
    remaining_depth_ = MAX_DEPTH + 1;
    failed_ = false;
    error_placed_ = false;
    key_start_ = 0;
}

void JsonReader::trim() {
    constexpr std::size_t KEPT_CAPACITY = 1 << 20;
    if (scratch_key_.capacity() > KEPT_CAPACITY) std::string().swap(scratch_key_);
    if (error_.text.capacity() > KEPT_CAPACITY) std::string().swap(error_.text);
}

std::optional<unsigned char> JsonReader::peek() const {
    if (index_ < input_.size()) return static_cast<unsigned char>(input_[index_]);
    return std::nullopt;
}

std::optional<unsigned char> JsonReader::next() {
    auto c = peek();
    if (c) ++index_;
    return c;
}

std::optional<unsigned char> JsonReader::skip_whitespace_slow() {
    while (index_ < input_.size()) {
        const char c = input_[index_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++index_;
    }
    return peek();
}

void JsonReader::fail(JsonFailure kind) {
    if (failed_) return;
    failed_ = true;
    error_.kind = kind;
    error_.text.assign(failure_text(kind));
    error_.column = index_;
    error_placed_ = true;
}

void JsonReader::fail_at_peek(JsonFailure kind) {
    if (failed_) return;
    fail(kind);
    error_.column = std::min(input_.size(), index_ + 1);
}

void JsonReader::fail_unplaced(std::string_view text, std::string_view detail, std::string_view rest) {
    if (failed_) return;
    failed_ = true;
    error_.kind = JsonFailure::record;
    error_.text.assign(text);
    error_.text += detail;
    error_.text += rest;
    error_.column = 0;
    error_placed_ = false;
}

void JsonReader::place_failure() {
    if (failed_ && !error_placed_) {
        error_.column = index_;
        error_placed_ = true;
    }
}

bool JsonReader::enter_nested() {
    if (--remaining_depth_ == 0) {
        fail_at_peek(JsonFailure::recursion_limit);
        return false;
    }
    return true;
}

bool JsonReader::read_value(JsonValue& out) {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(JsonFailure::eof_value);
        return false;
    }
    switch (*c) {
        case 'n':
            eat();
            if (!read_literal("ull")) return false;
            out = nullptr;
            return true;
        case 't':
            eat();
            if (!read_literal("rue")) return false;
            out = true;
            return true;
        case 'f':
            eat();
            if (!read_literal("alse")) return false;
            out = false;
            return true;
        case '-':
            eat();
            return read_number(false, out);
        case '"': {
            eat();
            std::string text;
            if (!read_string_body(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[':
            return read_array(out);
        case '{':
            return read_object(out);
        default:
            if (is_digit(*c)) return read_number(true, out);
            fail_at_peek(JsonFailure::expected_value);
            return false;
    }
}

bool JsonReader::read_literal(std::string_view rest) {
    for (char expected : rest) {
        const auto c = next();
        if (!c) {
            fail(JsonFailure::eof_value);
            return false;
        }
        if (*c != static_cast<unsigned char>(expected)) {
            fail(JsonFailure::expected_ident);
            return false;
        }
    }
    return true;
}

JsonReader::Next JsonReader::next_element(bool first) {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(JsonFailure::eof_list);
        return Next::failed;
    }
    if (*c == ']') return Next::end;
    if (first) return Next::item;
    if (*c != ',') {
        fail_at_peek(JsonFailure::expected_list_end);
        return Next::failed;
    }
    eat();
    const auto after = skip_whitespace();
    if (!after) {
        fail_at_peek(JsonFailure::eof_value);
        return Next::failed;
    }
    if (*after == ']') {
        fail_at_peek(JsonFailure::trailing_comma);
        return Next::failed;
    }
    return Next::item;
}

// Up to a member's key: the separator, or the end of the object.
JsonReader::Next JsonReader::before_key(bool first) {
    auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(JsonFailure::eof_object);
        return Next::failed;
    }
    if (*c == '}') return Next::end;
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (!first) {
        fail_at_peek(JsonFailure::expected_object_end);
        return Next::failed;
    }
    if (!c) {
        fail_at_peek(JsonFailure::eof_value);
        return Next::failed;
    }
    if (*c == '}') {
        fail_at_peek(JsonFailure::trailing_comma);
        return Next::failed;
    }
    if (*c != '"') {
        fail_at_peek(JsonFailure::key_must_be_string);
        return Next::failed;
    }
    key_start_ = index_;
    eat();
    return Next::item;
}

JsonReader::Next JsonReader::next_member(bool first, std::string& key) {
    const Next next = before_key(first);
    if (next != Next::item) return next;
    return read_string_body(key) ? Next::item : Next::failed;
}

JsonReader::Next JsonReader::next_member(bool first, std::string_view& key, std::string& storage) {
    const Next next = before_key(first);
    if (next != Next::item) return next;
    // A key without escapes, as nearly every key is, is seen in place.
    const std::size_t i = next_string_special(input_.data(), input_.size(), index_);
    if (i < input_.size() && input_[i] == '"') {
        key = input_.substr(index_, i - index_);
        index_ = i + 1;
        return Next::item;
    }
    storage.clear();
    if (!read_string_body(storage)) return Next::failed;
    key = storage;
    return Next::item;
}

bool JsonReader::read_array(JsonValue& out) {
    if (!enter_nested()) return false;
    eat();
    JsonArray elements;
    for (bool first = true;; first = false) {
        const Next next = next_element(first);
        if (next == Next::failed) return false;
        if (next == Next::end) break;
        JsonValue element;
        if (!read_value(element)) return false;
        elements.push_back(std::move(element));
    }
    eat();  // the closing bracket
    leave_nested();
    out = std::move(elements);
    return true;
}

bool JsonReader::read_object(JsonValue& out) {
    if (!enter_nested()) return false;
    eat();
    std::vector<JsonObject::Member> members;
    for (bool first = true;; first = false) {
        std::string key;
        const Next next = next_member(first, key);
        if (next == Next::failed) return false;
        if (next == Next::end) break;
        JsonValue value;
        if (!read_colon() || !read_value(value)) return false;
        members.emplace_back(std::move(key), std::move(value));
    }
    eat();  // the closing brace
    leave_nested();
    out = JsonObject::from_unsorted(std::move(members));
    return true;
}

bool JsonReader::read_colon() {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(JsonFailure::eof_object);
        return false;
    }
    if (*c != ':') {
        fail_at_peek(JsonFailure::expected_colon);
        return false;
    }
    eat();
    return true;
}

bool JsonReader::read_string_body(std::string& out) {
    // A string without escapes, as nearly every one is, is copied at once.
    const std::size_t at = next_string_special(input_.data(), input_.size(), index_);
    if (at < input_.size() && input_[at] == '"') {
        out.append(input_.data() + index_, at - index_);
        index_ = at + 1;
        return true;
    }
    DecodedSink sink{out};
    return scan_string_body(sink);
}

bool JsonReader::write_string_body(std::string& out) {
    WrittenSink sink{out};
    return scan_string_body(sink);
}

bool JsonReader::skip_string_body() {
    DiscardSink sink;
    return scan_string_body(sink);
}

template <class Sink>
bool JsonReader::scan_string_body(Sink& sink) {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
    while (true) {
        const std::size_t i = next_string_special(data, size, index_);
        sink.plain(input_.data() + index_, i - index_);
        index_ = i;
        if (i == input_.size()) {
            fail(JsonFailure::eof_string);
            return false;
        }
        const char c = input_[i];
        ++index_;
        if (c == '"') return true;
        if (c == '\\') {
            char bytes[4];
            std::size_t length = 0;
            if (!read_escape(bytes, length)) return false;
            sink.decoded(bytes, length);
            continue;
        }
        fail(JsonFailure::control_character);
        return false;
    }
}

bool JsonReader::read_escape(char* bytes, std::size_t& length) {
    const auto c = next();
    if (!c) {
        fail(JsonFailure::eof_string);
        return false;
    }
    length = 1;
    switch (*c) {
        case '"':
            bytes[0] = '"';
            return true;
        case '\\':
            bytes[0] = '\\';
            return true;
        case '/':
            bytes[0] = '/';
            return true;
        case 'b':
            bytes[0] = '\b';
            return true;
        case 'f':
            bytes[0] = '\f';
            return true;
        case 'n':
            bytes[0] = '\n';
            return true;
        case 'r':
            bytes[0] = '\r';
            return true;
        case 't':
            bytes[0] = '\t';
            return true;
        case 'u':
            return read_unicode_escape(bytes, length);
        default:
            fail(JsonFailure::invalid_escape);
            return false;
    }
}

bool JsonReader::read_hex4(unsigned& out) {
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        fail(JsonFailure::eof_string);
        return false;
    }
    unsigned value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(static_cast<unsigned char>(input_[index_ + k]));
        if (digit < 0) valid = false;
        value = value * 16 + static_cast<unsigned>(std::max(digit, 0));
    }
    index_ += 4;
    if (!valid) {
        fail(JsonFailure::invalid_escape);
        return false;
    }
    out = value;
    return true;
}

bool JsonReader::read_unicode_escape(char* bytes, std::size_t& length) {
    unsigned first = 0;
    if (!read_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) {
        fail(JsonFailure::lone_surrogate);
        return false;
    }
    if (first < 0xD800 || first > 0xDBFF) {
        length = encode_utf8(bytes, first);
        return true;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        const auto c = peek();
        if (!c) {
            fail(JsonFailure::eof_string);
            return false;
        }
        eat();
        if (*c != static_cast<unsigned char>(expected)) {
            fail(JsonFailure::unexpected_end_of_hex);
            return false;
        }
    }
    unsigned second = 0;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
        fail(JsonFailure::lone_surrogate);
        return false;
    }
    length = encode_utf8(bytes, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
}

void JsonReader::fail_invalid_type(std::string_view expected) {
    const auto c = peek();
    JsonValue value;
    std::string_view found;
    switch (c.value_or(0)) {
        case 'n':
        case 't':
        case 'f':
        case '"':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (!read_value(value)) return;
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            fail_at_peek(JsonFailure::expected_value);
            return;
    }
    fail(JsonFailure::record);
    // Written in place, so that a reused reader does not allocate for it.
    std::string& text = error_.text;
    text.assign("invalid type: ");
    if (found.empty()) {
        append_found_value(text, value);
    } else {
        text += found;
    }
    text += ", expected ";
    text += expected;
}

}  // namespace sidecar
