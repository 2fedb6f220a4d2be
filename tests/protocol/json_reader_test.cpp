#include "protocol/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/json_writer.h"
#include "support/expected.h"

namespace sidecar {
namespace {

// Reads a whole document: one value and nothing but white space after it.
Expected<JsonValue, std::string> read_document(std::string_view text) {
    JsonReader reader(text);
    JsonValue value;
    if (reader.read_value(value) && reader.skip_whitespace())
        reader.fail_at_peek(JsonFailure::trailing_characters);
    if (reader.failed())
        return unexpected(reader.error().text + " @" + std::to_string(reader.error().column));
    return value;
}

TEST(JsonReader, KeepsTheThreeSortsOfNumbersApart) {
    struct Case {
        const char* text;
        int sort;  // 0 unsigned, 1 negative, 2 double
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 0},
        {"18446744073709551615", 0},
        {"-1", 1},
        {"-9223372036854775808", 1},
        {"-0", 2},
        {"-9223372036854775809", 2},
        {"18446744073709551616", 2},
        {"1.0", 2},
        {"1e2", 2},
        {"0e0", 2},
        {"1E+2", 2},
        {"12.5e-1", 2},
    };
    for (const Case& c : cases) {
        auto value = read_document(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        const int sort = value->get_if<std::uint64_t>()  ? 0
                         : value->get_if<std::int64_t>() ? 1
                         : value->get_if<double>()       ? 2
                                                         : -1;
        EXPECT_EQ(sort, c.sort) << c.text;
    }
}

TEST(JsonReader, ReadsDoublesToTheNearestValue) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"0.1", 0.1},
        {"-0.0", -0.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0e99999999999999", 0.0},
        {"1e-99999999999999", 0.0},
        {"5e-324", 5e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
    };
    for (const Case& c : cases) {
        auto value = read_document(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        const double* d = value->get_if<double>();
        ASSERT_NE(d, nullptr) << c.text;
        EXPECT_EQ(std::memcmp(d, &c.value, sizeof c.value), 0) << c.text << " read as " << *d;
    }
}

// Just below a power of two the gap between doubles halves: a decimal
// beyond half the narrow gap rounds down, not to the power itself.
TEST(JsonReader, RoundsBelowAPowerOfTwoByTheNarrowGap) {
    struct Case {
        const char* text;
        int power;
    };
    const Case cases[] = {
        {"7.67844768714563e-239", -791}, {"3.839223843572815e-239", -792}, {"6.142758149716504e-238", -788}};
    for (const Case& c : cases) {
        auto value = read_document(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        const double power = std::ldexp(1.0, c.power);
        EXPECT_EQ(*value->get_if<double>(), std::nextafter(power, 0.0)) << c.text;
        // The long path for many digits rounds the same way.
        auto padded = read_document(std::string(c.text).insert(std::strchr(c.text, 'e') - c.text, 300, '0'));
        ASSERT_TRUE(padded);
        EXPECT_EQ(*padded->get_if<double>(), std::nextafter(power, 0.0)) << c.text << " padded";
    }
}

TEST(JsonReader, LongNumbersRoundCorrectlyWithoutReadingEveryDigitTwice) {
    // 1 followed by 5000 zeros and a 1 far beyond the kept digits: the
    // trailing 1 must still push a value lying exactly halfway upwards.
    // 9007199254740993 is halfway between two doubles; with nothing after it
    // it rounds to even (…992), with anything non-zero after it upwards (…994).
    const std::string halfway = "9007199254740993";
    auto even = read_document(halfway + "." + std::string(5000, '0'));
    auto up = read_document(halfway + "." + std::string(5000, '0') + "1");
    ASSERT_TRUE(even && up);
    EXPECT_EQ(*even->get_if<double>(), 9007199254740992.0);
    EXPECT_EQ(*up->get_if<double>(), 9007199254740994.0);

    auto huge = read_document("1" + std::string(400, '0'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "number out of range @401");
    // A long run of digits and a written exponent that cancel each other.
    auto cancelled = read_document("1" + std::string(1'500'000, '0') + "e-1500000");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled->get_if<double>(), 1.0);
    auto cancelled_fraction = read_document("0." + std::string(1'200'000, '0') + "25e+1200000");
    ASSERT_TRUE(cancelled_fraction) << cancelled_fraction.error();
    EXPECT_EQ(*cancelled_fraction->get_if<double>(), 0.25);

    auto tiny = read_document("0." + std::string(400, '0') + "1e100");
    ASSERT_TRUE(tiny) << tiny.error();
    EXPECT_EQ(*tiny->get_if<double>(), 1e-301);
}

TEST(JsonReader, RejectsMalformedNumbers) {
    struct Case {
        const char* text;
        const char* failure;
    };
    const Case cases[] = {
        {"01", "invalid number @2"},
        {"+1", "expected value @1"},
        {".1", "expected value @1"},
        {"1.", "EOF while parsing a value @2"},
        {"1e", "EOF while parsing a value @2"},
        {"0x1", "trailing characters @2"},
        {"-", "EOF while parsing a value @1"},
        {"-a", "invalid number @2"},
        {"1.e5", "invalid number @3"},
        {"2e+", "EOF while parsing a value @3"},
        {"1e999", "number out of range @5"},
        {"-01", "invalid number @3"},
        {"Infinity", "expected value @1"},
        {"NaN", "expected value @1"},
    };
    for (const Case& c : cases) {
        auto value = read_document(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error(), c.failure) << c.text;
    }
}

TEST(JsonReader, DecodesEscapes) {
    auto value = read_document(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud834\udd1e")");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value->get_if<std::string>(), "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
}

TEST(JsonReader, DescribesFoundValues) {
    EXPECT_EQ(describe_found_value(JsonValue(nullptr)), "null");
    EXPECT_EQ(describe_found_value(JsonValue(false)), "boolean `false`");
    EXPECT_EQ(describe_found_value(JsonValue(42)), "integer `42`");
    EXPECT_EQ(describe_found_value(JsonValue(-42)), "integer `-42`");
    EXPECT_EQ(describe_found_value(JsonValue(2.5e20)), "floating point `2.5e+20`");
    EXPECT_EQ(describe_found_value(JsonValue("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(describe_found_value(JsonValue(JsonArray{})), "sequence");
    EXPECT_EQ(describe_found_value(JsonValue(JsonObject{})), "map");
}

// The public JSON parsing test suite: y_ documents must be read, and read
// back from what the writer makes of them; n_ documents must be refused.
// Documents that are not UTF-8 never reach the reader (they end the input).
class JsonTestSuite : public ::testing::Test {
protected:
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

bool is_utf8(const std::string& text) {
    // Small strict check, independent of the product's.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= text.size()) return false;
        std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

TEST_F(JsonTestSuite, AcceptsAndRefusesAsTheSuiteSays) {
    const std::filesystem::path dir = SIDECAR_TESTDATA_DIR "/jsontestsuite";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no test data at " << dir;
    int accepted = 0;
    int refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        const std::string text = contents(entry.path());
        if (!is_utf8(text)) continue;
        auto value = read_document(text);
        if (name.rfind("y_", 0) == 0) {
            ASSERT_TRUE(value) << name << ": " << value.error();
            auto again = read_document(to_json(*value));
            ASSERT_TRUE(again) << name;
            EXPECT_TRUE(*again == *value) << name;
            ++accepted;
        } else if (name.rfind("n_", 0) == 0) {
            EXPECT_FALSE(value) << name << " was accepted";
            ++refused;
        }
    }
    EXPECT_GT(accepted, 90);
    EXPECT_GT(refused, 150);
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// Skipping a value checks exactly what reading it checks.
TEST(JsonReader, SkippingFailsWhereReadingFails) {
    const char* documents[] = {
        "[1,2,{\"a\":[\"x\",null,true]}]",
        "{\"a\":1,}",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{1:2}",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"a\\qb\"",
        "1e999",
        "-",
        "01",
        "nul",
        "tru",
        "[[[[",
        "{\"k\":\"v\"",
        "\"\x01\"",
        "\"a very long string that does not fit in a small buffer \\n\\u00e9\"",
    };
    for (const char* document : documents) {
        JsonReader reading(document);
        JsonValue value;
        const bool read = reading.read_value(value);
        JsonReader skipping(document);
        const bool skipped = skipping.skip_value();
        ASSERT_EQ(read, skipped) << document;
        EXPECT_EQ(reading.consumed(), skipping.consumed()) << document;
        if (!read) {
            EXPECT_EQ(reading.error().text, skipping.error().text) << document;
            EXPECT_EQ(reading.error().column, skipping.error().column) << document;
        }
    }
    const std::string deep = "[" + std::string(200, '[');
    JsonReader skipping(deep);
    EXPECT_FALSE(skipping.skip_value());
    EXPECT_EQ(skipping.error().text, "recursion limit exceeded");
    EXPECT_EQ(skipping.error().column, 128u);
}

}  // namespace
}  // namespace sidecar
