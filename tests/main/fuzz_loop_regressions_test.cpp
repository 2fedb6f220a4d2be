// Replays through the fuzz_loop invariants every input stream that once
// broke them (fuzz/regressions/fuzz_loop/) and the hand-written seeds
// (fuzz/corpus/fuzz_loop/), so that what the fuzzer found stays mended
// without a fuzzer; and checks how those invariants count the replies owed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/kept_inputs.h"
#include "../../fuzz/loop_checks.h"

namespace sidecar::fuzzing {
namespace {

TEST(FuzzLoopRegressions, EveryKeptStreamKeepsTheInvariants) {
    const auto files = kept_inputs("fuzz_loop");
    ASSERT_FALSE(files.empty()) << "no inputs under " << FUZZ_DIR;
    for (const auto& file : files) {
        EXPECT_EQ(check_loop_stream(read_bytes(file)), "") << file;
    }
}

TEST(FuzzLoopChecks, CountRepliesUpToTheFirstLineThatIsNotUtf8) {
    struct Case {
        std::string_view input;
        std::vector<JsonValue> ids;  // of the replies owed, null for lines that do not decode
    };
    const Case cases[] = {
        {"", {}},
        {"\n\n \t\r\n\xC2\xA0\n", {}},
        {"[1,\"m\"]", {1}},
        {"[1,\"m\"]\r\n[2,\"m\"]\r", {1, 2}},
        {"x\n[2,\"m\"]\n\xFF\n[3,\"m\"]\n", {nullptr, 2}},
        {"[1,\"m\"]\n\xE2\x80\x8B\n", {1, nullptr}},  // zero width space is no white space
    };
    for (const Case& c : cases) {
        const std::vector<detail::ExpectedReply> replies = detail::expected_replies(c.input);
        std::vector<JsonValue> ids;
        for (const detail::ExpectedReply& reply : replies) ids.push_back(reply.id);
        EXPECT_EQ(ids, c.ids) << testing::PrintToString(std::string(c.input));
    }
}

}  // namespace
}  // namespace sidecar::fuzzing
