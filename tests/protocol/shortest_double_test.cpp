// Checks shortest_decimal against the standard library's shortest
// round-trip formatting, which the product cannot use on its oldest macOS.
#include "protocol/shortest_double.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include "support/floating_to_chars.h"

namespace sidecar {
namespace {

// The comparisons need floating-point std::to_chars, which a build for an
// older macOS may not use.
#define SKIP_WITHOUT_REFERENCE()        \
    if (!SIDECAR_HAS_FLOATING_TO_CHARS) \
    GTEST_SKIP() << "std::to_chars for doubles is not available to this build's target"

// Digits and exponent of std::to_chars's shortest scientific form,
// "d.ddde-XX".
#if SIDECAR_HAS_FLOATING_TO_CHARS
ShortestDecimal reference(double value) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific);
    ShortestDecimal decimal;
    const char* at = text;
    for (; *at != 'e'; ++at) {
        if (*at != '.') decimal.digits[decimal.length++] = *at;
    }
    std::from_chars(at + (at[1] == '+' ? 2 : 1), result.ptr, decimal.exponent);
    return decimal;
}
#else
ShortestDecimal reference(double) {
    return {};
}
#endif

std::string describe(const ShortestDecimal& decimal) {
    return std::string(decimal.digit_text()) + " e" + std::to_string(decimal.exponent);
}

// Compares many values and reports the first few that differ, so that a
// broken formatter does not bury the log under millions of lines.
class Comparison {
public:
    void check(double value) {
        if (!std::isfinite(value) || value == 0.0) return;
        ++checked_;
        const ShortestDecimal expected = reference(value);
        const ShortestDecimal actual = shortest_decimal(value);
        if (actual.exponent == expected.exponent && actual.digit_text() == expected.digit_text()) return;
        if (++mismatches_ <= 10) {
            ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(value) << std::dec
                          << ": got " << describe(actual) << ", expected " << describe(expected);
        }
    }
    ~Comparison() {
        EXPECT_EQ(mismatches_, 0u) << "of " << checked_ << " values";
        EXPECT_GT(checked_, 0u);
    }

private:
    std::uint64_t checked_ = 0;
    std::uint64_t mismatches_ = 0;
};

#ifdef NDEBUG
constexpr int SCALE = 4;
#else
constexpr int SCALE = 1;
#endif

struct KnownCase {
    double value;
    const char* expected;
};

TEST(ShortestDouble, KnownValues) {
    const KnownCase cases[] = {
        {1.0, "1 e0"},
        {-1.0, "1 e0"},
        {1512.0, "1512 e3"},
        {0.1, "1 e-1"},
        {0.1 + 0.2, "30000000000000004 e-1"},
        {1e15, "1 e15"},
        {1e16, "1 e16"},
        {1e23, "1 e23"},
        {9007199254740993.0, "9007199254740992 e15"},
        {18446744073709551616.0, "18446744073709552 e19"},
        {5e-324, "5 e-324"},
        {1e-323, "1 e-323"},
        {2.2250738585072014e-308, "22250738585072014 e-308"},
        {1.7976931348623157e308, "17976931348623157 e308"},
        // Powers of two whose nearest decimal of the shortest length falls
        // outside the narrow gap below them; the one above reads back.
        {std::ldexp(1.0, -140), "7174648137343064 e-43"},
        {std::ldexp(1.0, -1017), "7120236347223045 e-307"},
        {std::ldexp(1.0, -791), "7678447687145631 e-239"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(shortest_decimal(c.value)), c.expected) << c.value;
}

TEST(ShortestDouble, MatchesStandardLibraryOnRandomBitPatterns) {
    SKIP_WITHOUT_REFERENCE();
    std::mt19937_64 random(20240611);
    Comparison comparison;
    for (int i = 0; i < 600'000 * SCALE; ++i) comparison.check(std::bit_cast<double>(random()));
}

TEST(ShortestDouble, MatchesStandardLibraryAroundPowersOfTwo) {
    SKIP_WITHOUT_REFERENCE();
    Comparison comparison;
    for (int exponent = -1074; exponent <= 1023; ++exponent) {
        double below = std::ldexp(1.0, exponent);
        double above = below;
        comparison.check(below);
        for (int step = 0; step < 20 * SCALE; ++step) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, std::numeric_limits<double>::infinity());
            comparison.check(below);
            comparison.check(above);
        }
    }
}

TEST(ShortestDouble, MatchesStandardLibraryOnSubnormalsAndExtremes) {
    SKIP_WITHOUT_REFERENCE();
    Comparison comparison;
    constexpr std::uint64_t MANTISSA_MASK = (std::uint64_t{1} << 52) - 1;
    std::mt19937_64 random(7);
    for (int i = 0; i < 100'000 * SCALE; ++i)
        comparison.check(std::bit_cast<double>(random() & MANTISSA_MASK));
    // The first and last few thousand doubles: the smallest subnormals and
    // the largest finite values.
    for (std::uint64_t bits = 1; bits < 5000; ++bits) {
        comparison.check(std::bit_cast<double>(bits));
        comparison.check(std::bit_cast<double>(
            std::bit_cast<std::uint64_t>(std::numeric_limits<double>::max()) - bits + 1));
    }
}

TEST(ShortestDouble, MatchesStandardLibraryOnIntegers) {
    SKIP_WITHOUT_REFERENCE();
    Comparison comparison;
    for (int i = 1; i <= 100'000; ++i) comparison.check(i);
    std::mt19937_64 random(11);
    for (int i = 0; i < 200'000 * SCALE; ++i) {
        comparison.check(static_cast<double>(random() >> (random() % 64)));
    }
}

TEST(ShortestDouble, MatchesStandardLibraryOnShortDecimals) {
    SKIP_WITHOUT_REFERENCE();
    // The doubles nearest to decimals of one to nine digits at every scale,
    // which is what window coordinates and request ids mostly are.
    Comparison comparison;
    std::mt19937_64 random(13);
    for (int i = 0; i < 300'000 * SCALE; ++i) {
        const int length = 1 + static_cast<int>(random() % 9);
        std::uint64_t significand = random() % 1'000'000'000;
        for (int l = length; l < 9; ++l) significand /= 10;
        const int exponent = static_cast<int>(random() % 640) - 330;
        char text[40];
        std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(significand), exponent);
        comparison.check(std::strtod(text, nullptr));
    }
}

}  // namespace
}  // namespace sidecar
