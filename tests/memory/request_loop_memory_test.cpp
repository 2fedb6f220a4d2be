// Memory running out inside the request loop: whichever allocation fails,
// while a line is read, decoded or answered, that line alone is lost; it is
// answered as dropped, and the lines before and after it are answered as if
// nothing had happened. The loop runs on the test's thread, the only one
// whose allocations fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/request_loop.h"
#include "memory/allocation_faults.h"
#include "platform/substitute/audio_model.h"
#include "platform/substitute/window_model.h"
#include "protocol/json_writer.h"
#include "protocol/response.h"
#include "support/write_all.h"

namespace sidecar {
namespace {

using test_support::AllocationFaults;

const std::string OUT_OF_MEMORY(OUT_OF_MEMORY_REPLY_LINE.substr(0, OUT_OF_MEMORY_REPLY_LINE.size() - 1));

struct LoopRun {
    std::vector<std::string> lines;  // without their line feeds
    std::string partial;             // after the last line feed
    std::size_t allocations = 0;
    std::size_t failures = 0;
};

// Runs the request loop on this thread over input, with allocation faults
// armed by arm for the run. Input and output go through threads of their
// own, made before the faults are armed.
LoopRun run_loop(const std::string& input, const std::function<AllocationFaults()>& arm) {
    // The substitutes log their calls: emptied, so that every run allocates
    // alike.
    substitute::reset_audio();
    substitute::reset_window_model();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    std::string written;
    std::thread writer([&] {
        write_all(in[1], input);
        close(in[1]);
    });
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
            written.append(chunk, static_cast<std::size_t>(n));
    });
    LoopRun run;
    {
        const AllocationFaults faults = arm();
        run_request_loop(in[0], out[1]);
        run.allocations = faults.allocations();
        run.failures = faults.failures();
    }
    close(out[1]);
    writer.join();
    reader.join();
    close(in[0]);
    close(out[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
        run.lines.push_back(written.substr(start, end - start));
    }
    run.partial = written.substr(start);
    return run;
}

AllocationFaults no_faults() {
    return AllocationFaults::fail_only(0);
}

bool is_event(const std::string& line) {
    return line.find(R"("event":"mic.activity")") != std::string::npos;
}

std::vector<std::string> replies(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& l) { return !is_event(l); });
    return kept;
}

class RequestLoopMemory : public ::testing::Test {
protected:
    void SetUp() override {
        substitute::reset_audio();
        substitute::reset_window_model();
    }
    void TearDown() override {
        EXPECT_TRUE(substitute::audio_listeners().empty());
        substitute::reset_audio();
        substitute::reset_window_model();
    }

    // Fails each allocation of the loop over input in turn, after those it
    // makes before reading its first line, and checks that one line at most
    // is lost each time, and every other answered as without the failure.
    void fail_each_allocation(const std::string& input, const std::vector<std::string>& expected) {
        // Warm: buffers the loop keeps from run to run (the writer's line)
        // are in place, so that every run allocates alike.
        run_loop(input, no_faults);
        const LoopRun clean = run_loop(input, no_faults);
        ASSERT_EQ(replies(clean.lines), expected);
        const std::size_t before_reading = run_loop("", no_faults).allocations;
        ASSERT_GT(clean.allocations, before_reading);

        for (std::size_t n = before_reading + 1; n <= clean.allocations; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(clean.allocations));
            // A clean run first, so that each faulty run starts from the same
            // state: a failure may have let go of a kept buffer.
            run_loop(input, no_faults);
            const LoopRun run = run_loop(input, [n] { return AllocationFaults::fail_only(n); });
            ASSERT_EQ(run.failures, 1u);
            const std::vector<std::string> got = replies(run.lines);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(run.partial, "");
            std::size_t lost = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (got[i] == OUT_OF_MEMORY && expected[i] != OUT_OF_MEMORY) {
                    ++lost;
                } else {
                    EXPECT_EQ(got[i], expected[i]) << "reply " << i;
                }
            }
            // A platform call that fails for want of memory may narrow its
            // answer instead (no window), like any other failed call.
            EXPECT_LE(lost, 1u);
        }
    }
};

TEST_F(RequestLoopMemory, TheDroppedReplyIsTheErrorResponseItStandsFor) {
    EXPECT_EQ(OUT_OF_MEMORY_REPLY_LINE,
              to_json(error_response(nullptr, ERROR_BAD_REQUEST, OUT_OF_MEMORY_MESSAGE)) + "\n");
}

TEST_F(RequestLoopMemory, AnyFailedAllocationLosesOnlyItsLine) {
    // Longer than the buffers the reader and the writer keep, so that both
    // allocate for it every time.
    const std::string long_id(1'200'000, 'y');
    const std::string input = R"({"id":[1,"two",{"b":3,"a":null}],"method":"hello","params":{"x":[1,2.5]}})"
                              "\n"
                              R"({"id":"w","method":"app.window","params":{"pid":123}})"
                              "\r\n"
                              "\n"
                              R"({"id":{"k":"v"},"method":"nope"})"
                              "\n"
                              R"([5])"
                              "\n"
                              R"({"id":")" +
                              long_id + R"(","method":"nope"})" + "\n" + R"({"id":6,"method":"hello"})";
    fail_each_allocation(
        input,
        {
            R"({"id":[1,"two",{"a":null,"b":3}],"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})",
            R"({"id":"w","ok":true,"result":{"window":null}})",
            R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":{"k":"v"},"ok":false})",
            R"({"error":{"code":"bad_request","message":"Not a request: invalid length 1, expected struct Request with 3 elements at line 1 column 3"},"id":null,"ok":false})",
            R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":")" + long_id +
                R"(","ok":false})",
            R"({"id":6,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})",
        });
}

TEST_F(RequestLoopMemory, AnyFailedAllocationWhileWatchingLosesOnlyItsLine) {
    const std::string input = R"({"id":1,"method":"activity.watch"})"
                              "\n"
                              R"({"id":2,"method":"activity.watch"})"
                              "\n"
                              R"({"id":3,"method":"activity.unwatch"})"
                              "\n"
                              R"({"id":4,"method":"hello"})"
                              "\n";
    fail_each_allocation(
        input,
        {
            R"({"id":1,"ok":true,"result":{}})",
            R"({"id":2,"ok":true,"result":{}})",
            R"({"id":3,"ok":true,"result":{}})",
            R"({"id":4,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})",
        });
}

TEST_F(RequestLoopMemory, LosesOnlyTheLineThatExhaustsTheMemoryLeft) {
    constexpr std::size_t LIMIT = 64 << 20;
    // 2.5 M numbers: 12.5 MB of text, and 47.5 MB once read, since 1e15 is
    // echoed as 1000000000000000.0.
    std::string long_numbers;
    long_numbers.reserve(5 * 2'500'000);
    for (int i = 0; i < 2'500'000; ++i) long_numbers += i == 0 ? "1e15" : ",1e15";
    const std::string too_long(LIMIT * 3 / 2, 'x');
    const std::string lines[] = {
        R"({"id":[)" + long_numbers + R"(],"method":"hello"})",
        R"({"id":")" + too_long + R"(","method":"hello"})",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 12));
        const LoopRun run = run_loop(R"({"id":1,"method":"nope"})"
                                     "\n" +
                                         line +
                                         "\n"
                                         R"({"id":2,"method":"nope"})"
                                         "\n",
                                     [] { return AllocationFaults::limit_to(LIMIT); });
        EXPECT_GE(run.failures, 1u);
        EXPECT_EQ(run.lines,
                  (std::vector<std::string>{
                      R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":1,"ok":false})",
                      OUT_OF_MEMORY,
                      R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":2,"ok":false})",
                  }));
    }
}

}  // namespace
}  // namespace sidecar
