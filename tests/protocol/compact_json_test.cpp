// CompactJson against the tree: every value read compactly must be written
// with the same bytes as the same text read into a JsonValue and written.
// Objects are the hard part: sorted as they come, rearranged in place when
// small, indexed when large (member starts of four bytes, or of eight past
// a span limit, which these tests make small to reach), nested to the
// reader's depth limit, with duplicates (the last value wins) and keys
// whose escapes change their byte order.
#include "protocol/compact_json.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// Both widths of member starts: the usual four bytes, and eight from a few
// bytes into an object on.
class CompactJsonSpans : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(NarrowAndWide, CompactJsonSpans,
                         ::testing::Values(CompactJson::NARROW_SPAN, std::size_t{10}));

// Objects of every size up to past the in-place limit, with keys in random
// order, some repeated, some nested objects among the values.
TEST_P(CompactJsonSpans, SortsObjectsOfEverySizeLikeTheTree) {
    std::mt19937 random(5);
    CompactJson compact(GetParam());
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
TEST_P(CompactJsonSpans, FollowsIndexesOfNestedLargeObjects) {
    std::string large = "{";
    for (int k = 999; k >= 0; --k) large += "\"m" + std::to_string(k) + "\":[" + std::to_string(k) + "],";
    large += "\"m5\":\"last\"}";
    const std::string text =
        "[1,{\"b\":" + large + ",\"a\":" + large + "}," + large + ",{\"x\":" + large + "}]";
    CompactJson compact(GetParam());
    EXPECT_EQ(compact_form(compact, text), tree_form(text));
    EXPECT_EQ(compact_form(compact, "[7]"), "[7]");  // nothing of the last value is left
}

// Objects nested as deep as the reader goes, out of order at every level:
// large ones inside large ones and inside small ones' neighbours, small
// ones inside large ones, a level repeating its key, members whose text
// holds commas, braces and escaped control bytes.
TEST_P(CompactJsonSpans, SortsEveryLevelOfDeeplyNestedObjects) {
    const std::string filler = "\"f,}{\\u0001\\\"" + std::string(5000, 'x') + "\"";
    struct Level {
        const char* before;  // members before the nested value's key
        const char* after;   // members after the nested value
    };
    const Level shapes[] = {
        {"\"z\":1,", ",\"a\":[{\"d\":1,\"c\":2}]"},          // small, out of order
        {"", ",\"a\":1,\"a\":{\"y\":0,\"x\":\"\\u0001\"}"},  // the key repeated
        {"\"b\":1,\"a\":2,", ""},                            // out of order before it
    };
    for (const bool large_inside : {false, true}) {
        for (int depth : {1, 2, 30, JsonReader::MAX_DEPTH - 3}) {
            std::string text = large_inside ? "{\"q\":" + filler + ",\"p\":" + filler + "}" : "0";
            for (int level = 0; level < depth; ++level) {
                const Level& shape = shapes[level % 3];
                std::string around = "{" + std::string(shape.before) + "\"n\":" + text + shape.after;
                // Now and then a level of its own length.
                if (level % 7 == 3) around += ",\"\\u0000\":" + filler;
                text = around + "}";
            }
            text = "[" + text + "]";
            SCOPED_TRACE(std::to_string(depth) + (large_inside ? " levels around large objects" : " levels"));
            CompactJson compact(GetParam());
            EXPECT_EQ(compact_form(compact, text), tree_form(text));
        }
    }
}

#ifndef _WIN32
// Each object's members are put in order once, so an id nested to the limit
// costs about what a flat one does: a 40 MB id of 126 objects, each out of
// order around the next, takes a fraction of a second, where rearranging
// everything inside each level again took seconds a level. Read in a child
// process whose CPU time is limited far above the one and far below the
// other.
TEST(CompactJson, DeepUnsortedObjectsAreSortedInTimeLinearInTheirLength) {
    constexpr int LEVELS = JsonReader::MAX_DEPTH - 1;
    const std::string inner = "\"" + std::string(40 << 20, 'x') + "\"";
    std::string text, written;
    for (int level = 0; level < LEVELS; ++level) text += "{\"z\":";
    text += inner;
    for (int level = 0; level < LEVELS; ++level) text += ",\"a\":1}";
    for (int level = 0; level < LEVELS; ++level) written += "{\"a\":1,\"z\":";
    written += inner + std::string(LEVELS, '}');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{5, 5};
        setrlimit(RLIMIT_CPU, &limit);
        JsonReader reader(text);
        CompactJson compact;
        _exit(reader.read_compact(compact) && compact.to_string() == written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "more than 5 s of CPU time, signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "written differently";
}
#endif  // a child process with a CPU limit: POSIX

TEST(CompactJson, OrdersWrittenStringsByTheirBytes) {
    EXPECT_LT(compare_written_strings("\"\\u0001\"", "\"\\n\""), 0);
    EXPECT_LT(compare_written_strings("\"a\"", "\"a\\u0000\""), 0);
    EXPECT_EQ(compare_written_strings("\"\\\\\"", "\"\\\\\""), 0);
    EXPECT_GT(compare_written_strings("\"\\\\\"", "\"\\\"\""), 0);
    EXPECT_GT(compare_written_strings("\"\xC3\xA9\"", "\"z\""), 0);
}

}  // namespace
}  // namespace sidecar
