// UTF-8 validation and lossy decoding: the boundaries of every sequence
// length, the forms that must be refused (overlongs, surrogates, values above
// U+10FFFF, truncations), and the one-replacement-per-maximal-subpart rule.
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sidecar {
namespace {

const std::string R(REPLACEMENT_CHARACTER);

struct Utf8Case {
    const char* name;
    std::string input;
    bool valid;
    std::string decoded;  // decode_utf8_lossy(input)
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidatesAndDecodes) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.input), c.decoded);
}

// Valid input decodes to itself; the name says what each case probes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    ::testing::Values(
        Utf8Case{"empty", "", true, ""}, Utf8Case{"ascii", "Safari Web Content", true, "Safari Web Content"},
        Utf8Case{"nul_byte", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        Utf8Case{"two_byte_bounds", "\xC2\x80\xDF\xBF", true, "\xC2\x80\xDF\xBF"},
        Utf8Case{"three_byte_bounds", "\xE0\xA0\x80\xEF\xBF\xBF", true, "\xE0\xA0\x80\xEF\xBF\xBF"},
        Utf8Case{"below_surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        Utf8Case{"above_surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
        Utf8Case{"four_byte_bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
                 "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        Utf8Case{"mixed_text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", true,
                 "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        Utf8Case{"lone_continuation", "a\x80z", false, "a" + R + "z"},
        Utf8Case{"continuations_each_replaced", "\x80\xBF", false, R + R},
        Utf8Case{"overlong_lead_c0", "\xC0\xAF", false, R + R},
        Utf8Case{"overlong_lead_c1", "\xC1\xBF", false, R + R},
        Utf8Case{"overlong_three_byte", "\xE0\x9F\xBF", false, R + R + R},
        Utf8Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
        Utf8Case{"surrogate", "\xED\xA0\x80", false, R + R + R},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false, R + R + R + R},
        Utf8Case{"lead_f5", "\xF5\x80\x80\x80", false, R + R + R + R}, Utf8Case{"lead_ff", "\xFF", false, R},
        Utf8Case{"truncated_two_at_end", "ab\xC3", false, "ab" + R},
        Utf8Case{"truncated_three_is_one_subpart", "\xE2\x82", false, R},
        Utf8Case{"truncated_four_is_one_subpart", "\xF0\x9F\x8E", false, R},
        Utf8Case{"truncated_then_ascii", "\xE2\x82z", false, R + "z"},
        Utf8Case{"truncated_then_valid", "\xF0\x9F\xC3\xA9", false, R + "\xC3\xA9"},
        Utf8Case{"truncated_then_lead", "\xE2\xE2\x82\xAC", false, R + "\xE2\x82\xAC"},
        // The example of the Unicode standard's replacement practice.
        Utf8Case{"unicode_example", "a\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                 "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// The eight-byte ASCII stride must not skip an invalid byte at any offset.
TEST(Utf8, FindsAnInvalidByteAtEveryOffsetOfALongRun) {
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'x');
        text[at] = '\xFF';
        std::string expected = text.substr(0, at) + R + text.substr(at + 1);
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        EXPECT_EQ(decode_utf8_lossy(text), expected) << at;
    }
}

TEST(Utf8, ValidMultiByteAtEveryOffsetOfALongRun) {
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text = std::string(at, 'x') + "\xF0\x9F\x8E\xA4" + std::string(17, 'y');
        EXPECT_TRUE(is_valid_utf8(text)) << at;
        EXPECT_EQ(decode_utf8_lossy(text), text) << at;
    }
}

}  // namespace
}  // namespace sidecar
