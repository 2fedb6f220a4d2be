#include "protocol/decimal_to_double.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/read_double.h"

namespace sidecar {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// Digits past the first few hundred cannot change the rounding except as a
// "something non-zero follows" mark, so long inputs are cut down to a
// bounded form first and the reader never sees more than about a kilobyte.
double decimal_text_to_double(std::string_view text) {
    constexpr std::size_t DIRECT_LIMIT = 200;
    constexpr std::size_t KEPT_DIGITS = 800;
    // Beyond this a double is infinite or zero, whatever the digits are.
    constexpr std::int64_t EXPONENT_CLAMP = 1'000'000;
    // The written exponent is held to this before the position of the point
    // (at most the line's length) is added, so neither can overflow nor cut
    // short what the other makes up for.
    constexpr std::int64_t WRITTEN_EXPONENT_CLAMP = std::int64_t{1} << 60;

    if (text.size() <= DIRECT_LIMIT) {
        // Short texts, nearly all of them, need no heap.
        char direct[DIRECT_LIMIT + 1];
        text.copy(direct, text.size());
        direct[text.size()] = '\0';
        return read_double(direct);
    }

    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) ++i;
    const std::size_t int_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::string_view int_digits = text.substr(int_begin, i - int_begin);
    std::string_view frac_digits;
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac_begin = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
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

    const std::int64_t decimal_exponent =
        std::clamp<std::int64_t>(point + exponent, -EXPONENT_CLAMP, EXPONENT_CLAMP);
    std::string buffer = negative ? "-0." : "0.";
    buffer += digits;
    buffer += 'e';
    buffer += std::to_string(decimal_exponent);
    return read_double(buffer.c_str());
}

}  // namespace sidecar
