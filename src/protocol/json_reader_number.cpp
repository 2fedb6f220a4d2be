// JsonReader::read_number: a number into one of the three sorts, unsigned,
// negative or double, with the long and out-of-range cases.
#include <cmath>
#include <cstdint>
#include <limits>

#include "protocol/decimal_to_double.h"
#include "protocol/json_reader.h"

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

}  // namespace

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

}  // namespace sidecar
