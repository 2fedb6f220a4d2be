// CompactJson against the tree: every value read compactly must be written
// with the same bytes as the same text read into a JsonValue and written.
// Objects are the hard part: sorted as they come, rearranged in place when
// small, indexed when large, with duplicates (the last value wins) and keys
// whose escapes change their byte order.
#include "protocol/compact_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace sidecar {
namespace {

std::string tree_form(const std::string& text) {
    JsonReader reader(text);
    JsonValue value;
    EXPECT_TRUE(reader.read_value(value)) << text;
    return to_json(value);
}

std::string compact_form(CompactJson& compact, const std::string& text) {
    JsonReader reader(text);
    EXPECT_TRUE(reader.read_compact(compact)) << text;
    return compact.to_string();
}

TEST(CompactJson, WritesWhatTheTreeWrites) {
    const std::string cases[] = {
        "null",
        "true",
        "-0",
        "1e2",
        "18446744073709551616",
        " \"a\\u0041\\n\\/\\ud83d\\ude00\" ",
        "[]",
        "{}",
        R"([1,[2,[3,{}]],"x"])",
        R"({"b":1,"a":2})",
        R"({"k":1,"k":2})",
        R"({"a":{"d":1,"c":[{"f":1,"e":2}]},"a":{"y":0}})",
        // A control byte (\u0001, written so) sorts before a line feed
        // (written \n), and the quote and backslash by their own bytes.
        R"({"\n":1,"\u0001":2,"\"":3,"\\":4,"A":5,"\u0000":6})",
        R"({"ab":1,"a":2,"":3,"a\u0000":4})",
    };
    CompactJson compact;  // reused, as the decoder reuses it
    for (const std::string& text : cases) EXPECT_EQ(compact_form(compact, text), tree_form(text)) << text;
}

// Objects of every size up to past the in-place limit, with keys in random
// order, some repeated, some nested objects among the values.
TEST(CompactJson, SortsObjectsOfEverySizeLikeTheTree) {
    std::mt19937 random(5);
    CompactJson compact;
    for (std::size_t members : {2u, 3u, 17u, 100u, 300u, 1000u, 5000u}) {
        for (int round = 0; round < 3; ++round) {
            std::string text = "{";
            for (std::size_t k = 0; k < members; ++k) {
                if (k) text += ',';
                text += "\"key" + std::to_string(random() % (members / 2 + 1)) + "\":";
                if (random() % 7 == 0) {
                    text += "{\"z\":" + std::to_string(k) + ",\"y\":[" + std::to_string(k) + "]}";
                } else {
                    text += std::to_string(k);
                }
            }
            text += '}';
            EXPECT_EQ(compact_form(compact, text), tree_form(text)) << members << " members";
        }
    }
}

// A large unsorted object inside arrays and other objects, so that the
// index is followed from inside other values, twice over.
TEST(CompactJson, FollowsIndexesOfNestedLargeObjects) {
    std::string large = "{";
    for (int k = 999; k >= 0; --k) large += "\"m" + std::to_string(k) + "\":[" + std::to_string(k) + "],";
    large += "\"m5\":\"last\"}";
    const std::string text =
        "[1,{\"b\":" + large + ",\"a\":" + large + "}," + large + ",{\"x\":" + large + "}]";
    CompactJson compact;
    EXPECT_EQ(compact_form(compact, text), tree_form(text));
    EXPECT_EQ(compact_form(compact, "[7]"), "[7]");  // nothing of the last value is left
}

TEST(CompactJson, OrdersWrittenStringsByTheirBytes) {
    EXPECT_LT(compare_written_strings("\"\\u0001\"", "\"\\n\""), 0);
    EXPECT_LT(compare_written_strings("\"a\"", "\"a\\u0000\""), 0);
    EXPECT_EQ(compare_written_strings("\"\\\\\"", "\"\\\\\""), 0);
    EXPECT_GT(compare_written_strings("\"\\\\\"", "\"\\\"\""), 0);
    EXPECT_GT(compare_written_strings("\"\xC3\xA9\"", "\"z\""), 0);
}

}  // namespace
}  // namespace sidecar
