#include "protocol/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace sidecar {
namespace {

struct WriteCase {
    const char* name;
    JsonValue value;
    std::string expected;
};

TEST(JsonWriter, WritesEachKindInCompactForm) {
    const WriteCase cases[] = {
        {"null", nullptr, "null"},
        {"true", true, "true"},
        {"false", false, "false"},
        {"zero", 0, "0"},
        {"unsigned", 42u, "42"},
        {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"negative", -7, "-7"},
        {"smallest negative", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"double", 1512.0, "1512.0"},
        {"empty string", "", "\"\""},
        {"empty array", JsonArray{}, "[]"},
        {"empty object", JsonObject{}, "{}"},
        {"array", JsonArray{1, "a", nullptr, JsonArray{true}}, "[1,\"a\",null,[true]]"},
        {"object keys in byte order", JsonObject{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}},
         "{\"B\":3,\"a\":2,\"aa\":4,\"b\":1}"},
        {"nested", JsonObject{{"apps", JsonArray{JsonObject{{"pid", 12}, {"name", "x"}}}}, {"active", true}},
         "{\"active\":true,\"apps\":[{\"name\":\"x\",\"pid\":12}]}"},
        {"escaped key", JsonObject{{"a\"b", 1}}, "{\"a\\\"b\":1}"},
        {"not finite in array", JsonArray{std::numeric_limits<double>::infinity(), std::nan("")},
         "[null,null]"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.expected) << c.name;
}

TEST(JsonWriter, AppendsToWhatIsAlreadyThere) {
    std::string out = "x";
    write_json(out, JsonArray{1});
    write_json_string(out, "y");
    write_json_double(out, 0.5);
    EXPECT_EQ(out, "x[1]\"y\"0.5");
}

struct StringCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
    const StringCase cases[] = {
        {"plain", "hello", "\"hello\""},
        {"tab and 0x01",
         "a\tb\x01"
         "c",
         "\"a\\tb\\u0001c\""},
        {"short escapes", "\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"solidus, space and delete", "/ \x7f", "\"/ \x7f\""},
        {"non-ASCII unescaped", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\""},
        {"bytes that are not UTF-8 copied", "\xff\x80", "\"\xff\x80\""},
        {"only escapes", "\n\n", "\"\\n\\n\""},
        {"escape at both ends", "\"x\"", "\"\\\"x\\\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_string(out, c.text);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(JsonWriter, EscapesEveryControlByteInLowercaseHex) {
    const char* const EXPECTED[0x20] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    for (int byte = 0; byte < 0x20; ++byte) {
        std::string out;
        write_json_string(out, std::string(1, static_cast<char>(byte)));
        EXPECT_EQ(out, std::string("\"") + EXPECTED[byte] + "\"") << "byte " << byte;
    }
}

TEST(JsonWriter, WritesHugeStringsWhole) {
    // Long runs with an escape now and then: each run must be copied intact.
    std::string text;
    std::string expected = "\"";
    for (int block = 0; block < 200; ++block) {
        const std::string run(100'000, static_cast<char>('a' + block % 26));
        text += run;
        text += '\n';
        expected += run;
        expected += "\\n";
    }
    expected += '"';
    std::string out;
    write_json_string(out, text);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
}

struct DoubleCase {
    double value;
    const char* expected;
};

TEST(JsonWriter, WritesDoublesInShortestForm) {
    const DoubleCase cases[] = {
        // Zeros and non-finite values.
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        // Positional, with a fraction part always.
        {1512.0, "1512.0"},
        {100.0, "100.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {3.25, "3.25"},
        {-2.5, "-2.5"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9.999999999999998e15, "9999999999999998.0"},
        {123456789012345.6, "123456789012345.6"},
        {1.5e15, "1500000000000000.0"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {-1e-5, "-0.00001"},
        {9.99e-5, "0.0000999"},
        {0.001, "0.001"},
        {1.0 / 3.0, "0.3333333333333333"},
        {4503599627370497.0, "4503599627370497.0"},
        // Scientific, with an explicit exponent sign.
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e16, "1.5e+16"},
        {2.5e20, "2.5e+20"},
        {1e100, "1e+100"},
        {1.8446744073709552e19, "1.8446744073709552e+19"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {2.225073858507201e-308, "2.225073858507201e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        // Powers of two, where the gap below is half the gap above.
        {9007199254740992.0, "9007199254740992.0"},
        {18014398509481984.0, "1.8014398509481984e+16"},
        {std::ldexp(1.0, 1023), "8.98846567431158e+307"},
        {std::ldexp(1.0, -1074), "5e-324"},
        {std::ldexp(1.0, -1022), "2.2250738585072014e-308"},
        {std::ldexp(1.0, -20), "9.5367431640625e-7"},
        {std::ldexp(1.0, 60), "1.152921504606847e+18"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_double(out, c.value);
        EXPECT_EQ(out, c.expected) << "bits " << std::hex << std::bit_cast<std::uint64_t>(c.value);
    }
}

TEST(JsonWriter, DoubleHeldInValueIsWrittenLikeWriteJsonDouble) {
    EXPECT_EQ(to_json(JsonValue(-0.0)), "-0.0");
    EXPECT_EQ(to_json(JsonValue(1e16)), "1e+16");
    EXPECT_EQ(to_json(JsonObject{{"width", 1512.0}, {"x", -0.5}}), "{\"width\":1512.0,\"x\":-0.5}");
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// The plain byte-by-byte form, to hold the word-at-a-time scan against.
std::string reference_string_form(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

TEST(JsonWriterStrings, EscapesEveryByteWhereverItStands) {
    // Every byte value at every position of strings around the eight-byte
    // words the scan reads, with neighbours that need no escape (ASCII and
    // bytes of 0x80 and above) and with neighbours that do.
    const std::string fillers[] = {"a", "\xC3\xA9", "\x7F", "\xFF", "\x1F", "\""};
    for (const std::string& filler : fillers) {
        for (std::size_t length = 1; length <= 19; ++length) {
            std::string base;
            while (base.size() < length) base += filler;
            base.resize(length);
            for (std::size_t position = 0; position < length; ++position) {
                for (int byte = 0; byte < 256; ++byte) {
                    std::string text = base;
                    text[position] = static_cast<char>(byte);
                    std::string written;
                    write_json_string(written, text);
                    ASSERT_EQ(written, reference_string_form(text))
                        << "byte " << byte << " at " << position << " of " << length;
                }
            }
        }
    }
}

}  // namespace
}  // namespace sidecar
