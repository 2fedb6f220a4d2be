// The shortest decimal significand that reads back as a given double.
//
// Among all decimals that a correctly rounding reader turns back into the
// same 64-bit value, this finds one with the fewest significant digits
// (never more than 17) and, among those, the one nearest the value. It
// relies only on the C library's correctly rounded printf in the "C" locale
// and on read_double, so it works where floating-point std::to_chars is
// missing.
// Pure function; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace sidecar {

struct ShortestDecimal {
    static constexpr int MAX_DIGITS = 17;

    // The significant digits, the first of them non-zero and the last
    // non-zero unless there is only one: the value is
    // digits[0].digits[1]digits[2]... times ten to the power exponent.
    std::array<char, MAX_DIGITS> digits{};
    int length = 0;
    int exponent = 0;

    std::string_view digit_text() const { return {digits.data(), static_cast<std::size_t>(length)}; }
};

// The shortest decimal of the magnitude of value, which must be finite and
// not zero.
ShortestDecimal shortest_decimal(double value);

}  // namespace sidecar
