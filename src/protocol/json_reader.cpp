#include "protocol/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "protocol/decimal_to_double.h"
#include "protocol/json_writer.h"
#include "protocol/string_bytes.h"

namespace sidecar {

namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// a * 10 + digit would exceed limit.
template <class Int>
bool would_overflow(Int a, Int digit, Int limit) {
    return a >= limit / 10 && (a > limit / 10 || digit > limit % 10);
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

bool JsonReader::skip_value() {
    skip_whitespace();
    if (skip_plain_value()) return true;
    return skip_any();
}

namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Skips, in one pass and with no failure to place, a well-formed value of
// the plain kind hosts write: strings without escapes, integers, literals,
// arrays and objects of them. Anything else (an escape, a fraction or
// exponent, a malformed byte) leaves everything as it was and returns false,
// for skip_any to read with its exact checks and failures.
bool JsonReader::skip_plain_value() {
    const char* const begin = input_.data();
    const char* const end = begin + input_.size();
    const char* p = begin + index_;
    bool is_object[MAX_DEPTH + 1];
    int open = 0;
    int depth_left = remaining_depth_;
    const auto skip_space = [&] {
        while (p < end && static_cast<unsigned char>(*p) <= ' ' && is_json_space(*p)) ++p;
    };
    // Past a string's opening quote: to just after its closing quote.
    const auto skip_plain_string = [&] {
        const std::size_t at = next_string_special(begin, input_.size(), static_cast<std::size_t>(p - begin));
        if (at == input_.size() || begin[at] != '"') return false;
        p = begin + at + 1;
        return true;
    };
    // An object's key, its colon and the white space after it.
    const auto skip_key = [&] {
        skip_space();
        if (p == end || *p != '"') return false;
        ++p;
        if (!skip_plain_string()) return false;
        skip_space();
        if (p == end || *p != ':') return false;
        ++p;
        return true;
    };
    for (;;) {
        // A value is due.
        skip_space();
        if (p == end) return false;
        const char c = *p;
        if (c == '"') {
            ++p;
            if (!skip_plain_string()) return false;
        } else if (c == '[' || c == '{') {
            // A run of opening brackets, as deep nesting is, opened at once.
            std::size_t run = 1;
            if (c == '[') {
                while (p + run < end && p[run] == '[') ++run;
            }
            if (run >= static_cast<std::size_t>(depth_left)) return false;
            depth_left -= static_cast<int>(run);
            std::fill_n(is_object + open, run, c == '{');
            open += static_cast<int>(run);
            p += run;
            skip_space();
            if (p < end && *p == (c == '{' ? '}' : ']')) {
                ++p;
                --open;
                ++depth_left;
            } else {
                if (c == '{' && !skip_key()) return false;
                continue;
            }
        } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
            const char* digits = c == '-' ? p + 1 : p;
            const char* q = digits;
            while (q < end && is_digit(static_cast<unsigned char>(*q))) ++q;
            // Integers of up to 18 digits only: no float to convert.
            if (q == digits || q - digits > 18 || (*digits == '0' && q - digits > 1)) return false;
            if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
            p = q;
        } else {
            std::string_view word;
            if (c == 't') word = "true";
            if (c == 'f') word = "false";
            if (c == 'n') word = "null";
            if (word.empty() || static_cast<std::size_t>(end - p) < word.size() ||
                std::string_view(p, word.size()) != word) {
                return false;
            }
            p += word.size();
        }
        // After a value: close what ends here, up to the next value due.
        for (;;) {
            if (open == 0) {
                index_ = static_cast<std::size_t>(p - begin);
                return true;
            }
            skip_space();
            if (p == end) return false;
            const bool in_object = is_object[open - 1];
            if (*p == ',') {
                ++p;
                if (in_object) {
                    if (!skip_key()) return false;
                } else {
                    skip_space();
                    if (p < end && *p == ']') return false;
                }
                break;
            }
            if (*p != (in_object ? '}' : ']')) return false;
            ++p;
            --open;
            ++depth_left;
        }
    }
}

// skip_value past its white space: the same checks and failures as
// read_value, and nothing kept. Iterative, with the open arrays and objects
// on a small stack of its own, so that deep nesting costs a few
// instructions a level.
bool JsonReader::skip_any() {
    bool is_object[MAX_DEPTH + 1];  // the containers opened here, innermost last
    int open = 0;
    for (;;) {
        // A value is due.
        const auto c = skip_whitespace();
        if (!c) {
            fail_at_peek(JsonFailure::eof_value);
            return false;
        }
        if (*c == '[') {
            // A run of opening brackets, as deep nesting is, opened at once;
            // the one past the limit fails where it stands.
            std::size_t run = 1;
            while (index_ + run < input_.size() && input_[index_ + run] == '[') ++run;
            if (run >= static_cast<std::size_t>(remaining_depth_)) {
                index_ += static_cast<std::size_t>(remaining_depth_) - 1;
                remaining_depth_ = 1;
                enter_nested();
                return false;
            }
            remaining_depth_ -= static_cast<int>(run);
            std::fill_n(is_object + open, run, false);
            open += static_cast<int>(run);
            index_ += run;
            const Next next = next_element(true);
            if (next == Next::failed) return false;
            if (next == Next::item) continue;
            eat();
            leave_nested();
            --open;
        } else if (*c == '{') {
            if (!enter_nested()) return false;
            eat();
            is_object[open++] = true;
            std::string_view key;
            const Next next = next_member(true, key, scratch_key_);
            if (next == Next::failed) return false;
            if (next == Next::item) {
                if (!read_colon()) return false;
                continue;
            }
            eat();
            leave_nested();
            --open;
        } else if (*c == '"') {
            eat();
            if (!skip_string_body()) return false;
        } else {
            // Numbers and literals are small: read them as values.
            JsonValue scalar;
            if (!read_value(scalar)) return false;
        }
        // After a value: close what ends here, up to the next value due.
        for (;;) {
            if (open == 0) return true;
            if (is_object[open - 1]) {
                std::string_view key;
                const Next next = next_member(false, key, scratch_key_);
                if (next == Next::failed) return false;
                if (next == Next::item) {
                    if (!read_colon()) return false;
                    break;
                }
            } else {
                const Next next = next_element(false);
                if (next == Next::failed) return false;
                if (next == Next::item) break;
            }
            eat();  // the closing bracket or brace
            leave_nested();
            --open;
        }
    }
}

bool JsonReader::read_compact(CompactJson& out) {
    out.clear();
    return read_compact_value(out);
}

bool JsonReader::read_compact_value(CompactJson& out) {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(JsonFailure::eof_value);
        return false;
    }
    switch (*c) {
        case '"': {
            eat();
            std::string& text = out.text();
            text += '"';
            WrittenSink sink{text};
            if (!scan_string_body(sink)) return false;
            text += '"';
            return true;
        }
        case '[': {
            if (!enter_nested()) return false;
            eat();
            out.text() += '[';
            for (bool first = true;; first = false) {
                const Next next = next_element(first);
                if (next == Next::failed) return false;
                if (next == Next::end) break;
                if (!first) out.text() += ',';
                if (!read_compact_value(out)) return false;
            }
            eat();
            leave_nested();
            out.text() += ']';
            return true;
        }
        case '{': {
            if (!enter_nested()) return false;
            eat();
            out.open_object();
            for (bool first = true;; first = false) {
                std::string_view key;
                const Next next = next_member(first, key, scratch_key_);
                if (next == Next::failed) return false;
                if (next == Next::end) break;
                if (!read_colon()) return false;
                out.member_key(key);
                if (!read_compact_value(out)) return false;
            }
            eat();
            leave_nested();
            out.close_object();
            return true;
        }
        default: {
            // A short integer, as most ids are, is written as it is read.
            const std::size_t start = index_;
            std::size_t i = start + (*c == '-' ? 1 : 0);
            const std::size_t digits_start = i;
            while (i < input_.size() && is_digit(static_cast<unsigned char>(input_[i]))) ++i;
            const std::size_t digits = i - digits_start;
            const bool plain =
                digits > 0 && digits <= 18 && (input_[digits_start] != '0' || digits == 1) &&
                (i == input_.size() || (input_[i] != '.' && input_[i] != 'e' && input_[i] != 'E')) &&
                !(*c == '-' && input_[digits_start] == '0');
            if (plain) {
                out.text().append(input_.data() + start, i - start);
                index_ = i;
                return true;
            }
            JsonValue scalar;
            if (!read_value(scalar)) return false;
            out.append_scalar(scalar);
            return true;
        }
    }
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

// The sign has been consumed when positive is false.
bool JsonReader::read_number(bool positive, JsonValue& out) {
    const std::size_t start = positive ? index_ : index_ - 1;
    const auto first = next();
    if (!first) {
        fail(JsonFailure::eof_value);
        return false;
    }
    std::uint64_t significand = 0;
    if (*first == '0') {
        if (const auto c = peek(); c && is_digit(*c)) {
            fail_at_peek(JsonFailure::invalid_number);
            return false;
        }
    } else if (is_digit(*first)) {
        significand = *first - '0';
        while (const auto c = peek()) {
            if (!is_digit(*c)) break;
            const std::uint64_t digit = *c - '0';
            if (would_overflow(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
                return read_long_integer(start, out);
            }
            eat();
            significand = significand * 10 + digit;
        }
    } else {
        fail(JsonFailure::invalid_number);
        return false;
    }

    const auto c = peek();
    if (c == '.') return read_fraction(start, significand != 0, out);
    if (c == 'e' || c == 'E') return read_exponent(start, significand != 0, out);
    if (positive) {
        out = significand;
    } else if (significand == 0) {
        out = -0.0;
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = static_cast<std::int64_t>(0 - significand);
    } else {
        out = -static_cast<double>(significand);
    }
    return true;
}

// An integer too long for 64 bits: read on as a double.
bool JsonReader::read_long_integer(std::size_t start, JsonValue& out) {
    while (const auto c = peek()) {
        if (*c == '.') return read_fraction(start, true, out);
        if (*c == 'e' || *c == 'E') return read_exponent(start, true, out);
        if (!is_digit(*c)) break;
        eat();
    }
    return number_to_double(start, out);
}

bool JsonReader::read_fraction(std::size_t start, bool nonzero, JsonValue& out) {
    eat();  // the point
    bool any_digit = false;
    while (const auto c = peek()) {
        if (!is_digit(*c)) break;
        nonzero = nonzero || *c != '0';
        any_digit = true;
        eat();
    }
    if (!any_digit) {
        fail_at_peek(peek() ? JsonFailure::invalid_number : JsonFailure::eof_value);
        return false;
    }
    const auto c = peek();
    if (c == 'e' || c == 'E') return read_exponent(start, nonzero, out);
    return number_to_double(start, out);
}

bool JsonReader::read_exponent(std::size_t start, bool nonzero, JsonValue& out) {
    eat();  // the e
    bool positive_exponent = true;
    if (const auto c = peek(); c == '+' || c == '-') {
        positive_exponent = *c == '+';
        eat();
    }
    const auto first = next();
    if (!first) {
        fail(JsonFailure::eof_value);
        return false;
    }
    if (!is_digit(*first)) {
        fail(JsonFailure::invalid_number);
        return false;
    }
    std::int32_t exponent = *first - '0';
    while (const auto c = peek()) {
        if (!is_digit(*c)) break;
        eat();
        const std::int32_t digit = *c - '0';
        if (would_overflow(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
            // Beyond any double: an error where it would be infinite, zero
            // otherwise.
            if (nonzero && positive_exponent) {
                fail(JsonFailure::number_out_of_range);
                return false;
            }
            while (const auto d = peek()) {
                if (!is_digit(*d)) break;
                eat();
            }
            out = input_[start] == '-' ? -0.0 : 0.0;
            return true;
        }
        exponent = exponent * 10 + digit;
    }
    return number_to_double(start, out);
}

bool JsonReader::number_to_double(std::size_t start, JsonValue& out) {
    const double value = decimal_text_to_double(input_.substr(start, index_ - start));
    if (std::isinf(value)) {
        fail(JsonFailure::number_out_of_range);
        return false;
    }
    out = value;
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
