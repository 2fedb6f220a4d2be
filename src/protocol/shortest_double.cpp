#include "protocol/shortest_double.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/read_double.h"

namespace sidecar {

namespace {

// Reads the decimal back the way the host's reader will: correctly rounded.
bool reads_back_as(const ShortestDecimal& decimal, double value) {
    // The digits as an integer, then the exponent that scales them.
    char text[40];
    char* end = std::copy_n(decimal.digits.data(), decimal.length, text);
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text - 1, decimal.exponent - (decimal.length - 1)).ptr;
    *end = '\0';
    return read_double(text) == value;
}

// The decimal with exactly precision significant digits nearest to value,
// as printf rounds it ("d.ddde+XX"): by the exact binary value, ties to even.
ShortestDecimal nearest_with_digits(double value, int precision) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*e", precision - 1, value);
    ShortestDecimal decimal;
    const char* at = text;
    decimal.digits[decimal.length++] = *at++;
    if (*at == '.') {
        for (++at; *at != 'e'; ++at) decimal.digits[decimal.length++] = *at;
    }
    ++at;  // the 'e'
    const bool negative = *at++ == '-';
    int exponent = 0;
    for (; *at != '\0'; ++at) exponent = exponent * 10 + (*at - '0');
    decimal.exponent = negative ? -exponent : exponent;
    return decimal;
}

void drop_trailing_zeros(ShortestDecimal& decimal) {
    while (decimal.length > 1 && decimal.digits[decimal.length - 1] == '0') --decimal.length;
}

// One unit in the last digit more; 9.99e4 becomes 1.00e5.
ShortestDecimal next_up(ShortestDecimal decimal) {
    int last = decimal.length - 1;
    while (last >= 0 && decimal.digits[last] == '9') decimal.digits[last--] = '0';
    if (last < 0) {
        decimal.digits[0] = '1';
        ++decimal.exponent;
    } else {
        ++decimal.digits[last];
    }
    return decimal;
}

enum class Side { below, midpoint, above };

// Where closest lies relative to the midpoint of the two decimals of
// precision digits around it, judged by its digits after the first
// precision ones.
Side side_of_midpoint(const ShortestDecimal& closest, int precision) {
    const char first_dropped = closest.digits[precision];
    if (first_dropped != '5') return first_dropped < '5' ? Side::below : Side::above;
    return closest.length > precision + 1 ? Side::above : Side::midpoint;
}

// The decimal of precision digits that reads back as value, the nearest one
// if there are two, or none. closest is value to 17 digits without trailing
// zeros and has more than precision digits, so it lies strictly between two
// decimals of precision digits, and so does value.
std::optional<ShortestDecimal> round_tripping(double value, const ShortestDecimal& closest, int precision) {
    ShortestDecimal below = closest;
    below.length = precision;
    const ShortestDecimal above = next_up(below);

    // The midpoint has at most 17 digits, so closest, being value rounded
    // to 17 digits, is on the same side of it as value, unless it is the
    // midpoint itself.
    const Side side = side_of_midpoint(closest, precision);
    if (side != Side::midpoint) {
        const ShortestDecimal& nearer = side == Side::below ? below : above;
        const ShortestDecimal& farther = side == Side::below ? above : below;
        // The gap below a power of two is half the gap above it, so the
        // farther decimal can read back where the nearer one does not.
        if (reads_back_as(nearer, value)) return nearer;
        if (reads_back_as(farther, value)) return farther;
        return std::nullopt;
    }
    const bool below_reads_back = reads_back_as(below, value);
    const bool above_reads_back = reads_back_as(above, value);
    // closest sits on the midpoint (its last digit is the 5 after precision
    // digits), so only printf, which rounds by the exact value, knows which
    // is nearer.
    if (below_reads_back && above_reads_back) return nearest_with_digits(value, precision);
    if (below_reads_back) return below;
    if (above_reads_back) return above;
    return std::nullopt;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) {
    value = std::fabs(value);
    // Seventeen digits always read back, so this is an answer already; the
    // search looks for a shorter one.
    ShortestDecimal closest = nearest_with_digits(value, ShortestDecimal::MAX_DIGITS);
    drop_trailing_zeros(closest);

    // A decimal of p digits that reads back is also one of p + 1 digits (add
    // a zero), so the digit counts that work form a range from the shortest
    // up. Most doubles need 16 or 17 digits, so the search steps down from
    // the top in growing strides until a count fails, then halves the rest.
    ShortestDecimal best = closest;
    int low = 1;
    int high = closest.length;
    for (int stride = 1; low < high; stride *= 2) {
        const int probe = std::max(low, high - stride);
        auto found = round_tripping(value, closest, probe);
        if (!found) {
            low = probe + 1;
            break;
        }
        best = *found;
        high = probe;
    }
    while (low < high) {
        const int middle = (low + high) / 2;
        if (auto found = round_tripping(value, closest, middle)) {
            best = *found;
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    // At the shortest length the last digit is not zero; stepping up can
    // leave zeros only on a longer candidate, which the search has replaced.
    drop_trailing_zeros(best);
    return best;
}

}  // namespace sidecar
