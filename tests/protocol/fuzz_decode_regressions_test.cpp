// Replays through the fuzz_decode invariants every input that once broke
// them (fuzz/regressions/fuzz_decode/) and the hand-written seeds
// (fuzz/corpus/fuzz_decode/), so that what the fuzzer found stays mended
// without a fuzzer; and checks that those invariants can fail at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/kept_inputs.h"
#include "../../fuzz/decode_checks.h"

namespace sidecar::fuzzing {
namespace {

TEST(FuzzDecodeRegressions, EveryKeptInputKeepsTheInvariants) {
    const auto files = kept_inputs("fuzz_decode");
    ASSERT_FALSE(files.empty()) << "no inputs under " << FUZZ_DIR;
    for (const auto& file : files) {
        EXPECT_EQ(check_decode_line(read_bytes(file)), "") << file;
    }
}

TEST(FuzzDecodeChecks, RefuseFailureDescriptionsThatBreakTheRules) {
    struct Case {
        const char* description;
        std::string_view line;
        bool accepted;
    };
    const Case cases[] = {
        {"expected value at line 1 column 1", "x", true},
        {"invalid type: integer `42`, expected struct Request at line 1 column 2", "42", true},
        {"expected value at line 1 column 4", "abc", false},  // beyond the line
        {"expected value at line 1 column 0", "abc", false},
        {"expected value at line 1 column 01", "abc", false},
        {"expected value at line 2 column 1", "abc", false},
        {"expected value", "abc", false},
        {"something odd at line 1 column 1", "abc", false},
        {"invalid type: a thing, expected struct Request at line 1 column 1", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::check_failure_description(c.description, c.line).empty(), c.accepted)
            << c.description;
    }
}

TEST(FuzzDecodeChecks, ReferenceUtf8AndBlankLines) {
    struct Case {
        std::string_view bytes;
        bool valid;
        bool blank;
    };
    const Case cases[] = {
        {"", true, true},
        {" \t\r\v\f", true, true},
        {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", true, true},
        {"\xE2\x80\x8B", true, false},  // zero width space is not white space
        {"a \xC3\xA9", true, false},
        {"\xF0\x9F\x98\x80", true, false},
        {"\xF4\x8F\xBF\xBF", true, false},
        {"\xC0\xAF", false, false},          // overlong
        {"\xE0\x80\xAF", false, false},      // overlong
        {"\xED\xA0\x80", false, false},      // surrogate
        {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
        {"\xE2\x82", false, false},          // truncated
        {"\x80", false, false},
        {"\xFF", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reference_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
        if (c.valid) {
            EXPECT_EQ(reference_blank(c.bytes), c.blank) << testing::PrintToString(std::string(c.bytes));
        }
    }
}

}  // namespace
}  // namespace sidecar::fuzzing
