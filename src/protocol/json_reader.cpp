#include "protocol/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "protocol/json_writer.h"

namespace sidecar {

using namespace json_failure;

namespace {


bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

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

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Converts the text of a well-formed JSON number to the nearest double.
// Digits past the first few hundred cannot change the rounding except as a
// "something non-zero follows" mark, so long inputs are cut down to a
// bounded form first and strtod never sees more than about a kilobyte.
double decimal_text_to_double(std::string_view text) {
    constexpr std::size_t DIRECT_LIMIT = 200;
    constexpr std::size_t KEPT_DIGITS = 800;
    // Beyond this a double is infinite or zero, whatever the digits are.
    constexpr std::int64_t EXPONENT_CLAMP = 1'000'000;
    // The written exponent is held to this before the position of the point
    // (at most the line's length) is added, so neither can overflow nor cut
    // short what the other makes up for.
    constexpr std::int64_t WRITTEN_EXPONENT_CLAMP = std::int64_t{1} << 60;

    std::string buffer;
    if (text.size() <= DIRECT_LIMIT) {
        buffer.assign(text);
        return std::strtod(buffer.c_str(), nullptr);
    }

    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) ++i;
    const std::size_t int_begin = i;
    while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view int_digits = text.substr(int_begin, i - int_begin);
    std::string_view frac_digits;
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac_begin = ++i;
        while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i;
        frac_digits = text.substr(frac_begin, i - frac_begin);
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), WRITTEN_EXPONENT_CLAMP);
        }
        if (exp_negative) exponent = -exponent;
    }

    // All significant digits, as if written 0.DIGITS e(point).
    std::string digits;
    digits.reserve(KEPT_DIGITS + 1);
    std::int64_t point = static_cast<std::int64_t>(int_digits.size());
    bool leading = true;
    bool dropped_nonzero = false;
    auto take = [&](char c) {
        if (leading) {
            if (c == '0') {
                --point;
                return;
            }
            leading = false;
        }
        if (digits.size() < KEPT_DIGITS) {
            digits.push_back(c);
        } else if (c != '0') {
            dropped_nonzero = true;
        }
    };
    for (char c : int_digits) take(c);
    for (char c : frac_digits) take(c);
    if (digits.empty()) return negative ? -0.0 : 0.0;
    if (dropped_nonzero) digits.push_back('1');

    const std::int64_t decimal_exponent = std::clamp<std::int64_t>(point + exponent, -EXPONENT_CLAMP, EXPONENT_CLAMP);
    buffer = negative ? "-0." : "0.";
    buffer += digits;
    buffer += 'e';
    buffer += std::to_string(decimal_exponent);
    return std::strtod(buffer.c_str(), nullptr);
}

// The quoted form of a string inside a failure text: quotes and backslashes
// escaped, control characters shown as \u{..}.
std::string quote_for_description(const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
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
    return out;
}

}  // namespace

std::string describe_found_value(const JsonValue& value) {
    struct Describe {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
        std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
        std::string operator()(double d) const {
            std::string out = "floating point `";
            write_json_double(out, d);
            return out + "`";
        }
        std::string operator()(const std::string& s) const { return "string " + quote_for_description(s); }
        std::string operator()(const JsonArray&) const { return "sequence"; }
        std::string operator()(const JsonObject&) const { return "map"; }
    };
    return std::visit(Describe{}, value.storage());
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

std::optional<unsigned char> JsonReader::skip_whitespace() {
    while (index_ < input_.size()) {
        const char c = input_[index_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++index_;
    }
    return peek();
}

void JsonReader::fail(std::string text) {
    if (error_) return;
    error_ = JsonError{std::move(text), index_};
    error_placed_ = true;
}

void JsonReader::fail_at_peek(std::string text) {
    if (error_) return;
    error_ = JsonError{std::move(text), std::min(input_.size(), index_ + 1)};
    error_placed_ = true;
}

void JsonReader::fail_unplaced(std::string text) {
    if (error_) return;
    error_ = JsonError{std::move(text), 0};
    error_placed_ = false;
}

void JsonReader::place_failure() {
    if (error_ && !error_placed_) {
        error_->column = index_;
        error_placed_ = true;
    }
}

bool JsonReader::enter_nested() {
    if (--remaining_depth_ == 0) {
        fail_at_peek(RECURSION_LIMIT);
        return false;
    }
    return true;
}

bool JsonReader::read_value(JsonValue& out) {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(EOF_VALUE);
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
            if (!keeping_) {
                scratch_text_.clear();
                return read_string_body(scratch_text_);
            }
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
            fail_at_peek(EXPECTED_VALUE);
            return false;
    }
}

bool JsonReader::read_literal(std::string_view rest) {
    for (char expected : rest) {
        const auto c = next();
        if (!c) {
            fail(EOF_VALUE);
            return false;
        }
        if (*c != static_cast<unsigned char>(expected)) {
            fail(EXPECTED_IDENT);
            return false;
        }
    }
    return true;
}

JsonReader::Next JsonReader::next_element(bool first) {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(EOF_LIST);
        return Next::failed;
    }
    if (*c == ']') return Next::end;
    if (first) return Next::item;
    if (*c != ',') {
        fail_at_peek(EXPECTED_LIST_END);
        return Next::failed;
    }
    eat();
    const auto after = skip_whitespace();
    if (!after) {
        fail_at_peek(EOF_VALUE);
        return Next::failed;
    }
    if (*after == ']') {
        fail_at_peek(TRAILING_COMMA);
        return Next::failed;
    }
    return Next::item;
}

JsonReader::Next JsonReader::next_member(bool first, std::string& key) {
    auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(EOF_OBJECT);
        return Next::failed;
    }
    if (*c == '}') return Next::end;
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (!first) {
        fail_at_peek(EXPECTED_OBJECT_END);
        return Next::failed;
    }
    if (!c) {
        fail_at_peek(EOF_VALUE);
        return Next::failed;
    }
    if (*c == '}') {
        fail_at_peek(TRAILING_COMMA);
        return Next::failed;
    }
    if (*c != '"') {
        fail_at_peek(KEY_MUST_BE_STRING);
        return Next::failed;
    }
    eat();
    return read_string_body(key) ? Next::item : Next::failed;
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
        if (keeping_) elements.push_back(std::move(element));
    }
    eat();  // the closing bracket
    leave_nested();
    if (keeping_) out = std::move(elements);
    return true;
}

bool JsonReader::read_object(JsonValue& out) {
    if (!enter_nested()) return false;
    eat();
    std::vector<JsonObject::Member> members;
    for (bool first = true;; first = false) {
        std::string kept_key;
        std::string& key = keeping_ ? kept_key : scratch_key_;
        key.clear();
        const Next next = next_member(first, key);
        if (next == Next::failed) return false;
        if (next == Next::end) break;
        JsonValue value;
        if (!read_colon() || !read_value(value)) return false;
        if (keeping_) members.emplace_back(std::move(key), std::move(value));
    }
    eat();  // the closing brace
    leave_nested();
    if (keeping_) out = JsonObject::from_unsorted(std::move(members));
    return true;
}

bool JsonReader::skip_value() {
    const bool was_keeping = std::exchange(keeping_, false);
    JsonValue scratch;
    const bool read = read_value(scratch);
    keeping_ = was_keeping;
    return read;
}

bool JsonReader::read_colon() {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(EOF_OBJECT);
        return false;
    }
    if (*c != ':') {
        fail_at_peek(EXPECTED_COLON);
        return false;
    }
    eat();
    return true;
}

bool JsonReader::read_string_body(std::string& out) {
    while (true) {
        std::size_t i = index_;
        while (i < input_.size()) {
            const auto c = static_cast<unsigned char>(input_[i]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i;
        }
        out.append(input_.data() + index_, i - index_);
        index_ = i;
        if (i == input_.size()) {
            fail(EOF_STRING);
            return false;
        }
        const char c = input_[i];
        ++index_;
        if (c == '"') return true;
        if (c == '\\') {
            if (!read_escape(out)) return false;
            continue;
        }
        fail(CONTROL_CHARACTER);
        return false;
    }
}

bool JsonReader::read_escape(std::string& out) {
    const auto c = next();
    if (!c) {
        fail(EOF_STRING);
        return false;
    }
    switch (*c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': return read_unicode_escape(out);
        default: fail(INVALID_ESCAPE); return false;
    }
}

bool JsonReader::read_hex4(unsigned& out) {
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        fail(EOF_STRING);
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
        fail(INVALID_ESCAPE);
        return false;
    }
    out = value;
    return true;
}

bool JsonReader::read_unicode_escape(std::string& out) {
    unsigned first = 0;
    if (!read_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) {
        fail(LONE_SURROGATE);
        return false;
    }
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return true;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        const auto c = peek();
        if (!c) {
            fail(EOF_STRING);
            return false;
        }
        eat();
        if (*c != static_cast<unsigned char>(expected)) {
            fail(UNEXPECTED_END_OF_HEX);
            return false;
        }
    }
    unsigned second = 0;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
        fail(LONE_SURROGATE);
        return false;
    }
    append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
}

// The sign has been consumed when positive is false.
bool JsonReader::read_number(bool positive, JsonValue& out) {
    const std::size_t start = positive ? index_ : index_ - 1;
    const auto first = next();
    if (!first) {
        fail(EOF_VALUE);
        return false;
    }
    std::uint64_t significand = 0;
    if (*first == '0') {
        if (const auto c = peek(); c && is_digit(*c)) {
            fail_at_peek(INVALID_NUMBER);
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
        fail(INVALID_NUMBER);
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
        fail_at_peek(peek() ? INVALID_NUMBER : EOF_VALUE);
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
        fail(EOF_VALUE);
        return false;
    }
    if (!is_digit(*first)) {
        fail(INVALID_NUMBER);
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
                fail(NUMBER_OUT_OF_RANGE);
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
        fail(NUMBER_OUT_OF_RANGE);
        return false;
    }
    out = value;
    return true;
}

void JsonReader::fail_invalid_type(std::string_view expected) {
    std::string found;
    const auto c = peek();
    JsonValue value;
    switch (c.value_or(0)) {
        case 'n':
        case 't':
        case 'f':
        case '"':
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            if (!read_value(value)) return;
            found = describe_found_value(value);
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            fail_at_peek(EXPECTED_VALUE);
            return;
    }
    std::string text = "invalid type: ";
    text += found;
    text += ", expected ";
    text += expected;
    fail(std::move(text));
}

}  // namespace sidecar
