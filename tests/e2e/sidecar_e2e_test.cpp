// End-to-end: the built sidecar run as a child process on pipes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/sidecar_process.h"
#include "sanitized_build.h"

namespace sidecar::testing {
namespace {

const std::string HELLO_REPLY_1 =
    R"({"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})";

struct Transcript {
    std::string input;
    std::vector<std::string> expected;
};

Transcript load_transcript(const std::filesystem::path& path) {
    Transcript transcript;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("> ", 0) == 0) transcript.input += line.substr(2) + "\n";
        if (line.rfind("< ", 0) == 0) transcript.expected.push_back(line.substr(2));
    }
    return transcript;
}

TEST(Sidecar, AnswersEveryTranscriptExactly) {
    const std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "cases";
    int transcripts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const Transcript transcript = load_transcript(entry.path());
        const ProcessResult result = run_sidecar(transcript.input);
        EXPECT_EQ(result.exit_status, 0) << entry.path();
        EXPECT_EQ(result.err, "") << entry.path();
        const std::vector<std::string> lines = output_lines(result.out);
        ASSERT_EQ(lines.size(), transcript.expected.size()) << entry.path() << "\n" << result.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], transcript.expected[i]) << entry.path() << " reply " << i + 1;
        }
        ++transcripts;
    }
    EXPECT_GT(transcripts, 0);
}

TEST(Sidecar, WritesNothingForBlankLines) {
    const std::string blank_lines[] = {
        "", "   \t  ", "\r", "\xC2\xA0", "\xE3\x80\x80 \x0B\x0C", "\xE2\x80\xA8"};
    for (const std::string& blank : blank_lines) {
        const ProcessResult result = run_sidecar(blank + "\n" + R"({"id":1,"method":"hello"})" + "\n");
        EXPECT_EQ(result.out, HELLO_REPLY_1 + "\n") << "blank line of " << blank.size() << " bytes";
        EXPECT_EQ(result.exit_status, 0);
    }
}

TEST(Sidecar, AnswersALastLineWithoutLineFeed) {
    const ProcessResult result = run_sidecar(R"({"id":1,"method":"hello"})");
    EXPECT_EQ(result.out, HELLO_REPLY_1 + "\n");
    EXPECT_EQ(result.exit_status, 0);
}

TEST(Sidecar, TreatsCarriageReturnLineFeedLikeLineFeed) {
    const ProcessResult result =
        run_sidecar("{\"id\":1,\"method\":\"hello\"}\r\n{\"id\":1,\"method\":\"hello\"}\r");
    EXPECT_EQ(result.out, HELLO_REPLY_1 + "\n" + HELLO_REPLY_1 + "\n");
}

TEST(Sidecar, StopsReadingAtALineThatIsNotUtf8) {
    const std::string hello = R"({"id":1,"method":"hello"})";
    const std::string invalid_lines[] = {"\xFF", "{\"id\":\"\xC3\"}", "\xED\xA0\x80", "\xC0\xAF"};
    for (const std::string& invalid : invalid_lines) {
        const ProcessResult result = run_sidecar(hello + "\n" + invalid + "\n" + hello + "\n");
        EXPECT_EQ(result.out, HELLO_REPLY_1 + "\n");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
}

TEST(Sidecar, AnswersRequestsInOrder) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        input += "{\"id\":" + std::to_string(i) + ",\"method\":\"m\"}\n";
        expected += R"({"error":{"code":"bad_request","message":"Unknown method m"},"id":)" +
                    std::to_string(i) + ",\"ok\":false}\n";
    }
    const ProcessResult result = run_sidecar(input);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.exit_status, 0);
}

std::string unknown_method_request(int id) {
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"m\"}\n";
}

std::string unknown_method_reply(int id) {
    return R"({"error":{"code":"bad_request","message":"Unknown method m"},"id":)" + std::to_string(id) +
           ",\"ok\":false}\n";
}

TEST(Sidecar, AnswersWhatHasArrivedWithoutWaitingForMoreInput) {
    // Replies may be written together only while more lines are already
    // read in: every wait below must end with all the replies so far out,
    // while the host still keeps standard input open.
    struct Case {
        const char* name;
        std::vector<std::vector<int>> pieces;  // the ids of each piece's lines
        bool cut_last_line = false;            // the last line's tail comes in a piece of its own
    };
    std::vector<int> many;
    for (int id = 0; id < 2000; ++id) many.push_back(id);  // replies beyond what is held at once
    const Case cases[] = {
        {"one line", {{1}}},
        {"one line after another", {{1}, {2}, {3}}},
        {"a burst", {{1, 2, 3, 4, 5}}},
        {"a burst, then its last line's head", {{1, 2, 3}}, true},
        {"a large burst", {many}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<InputPiece> input;
        std::vector<std::size_t> expected_lines;
        std::string expected;
        std::size_t lines = 0;
        for (const std::vector<int>& ids : test.pieces) {
            InputPiece piece;
            for (int id : ids) {
                piece.bytes += unknown_method_request(id);
                expected += unknown_method_reply(id);
            }
            lines += ids.size();
            piece.then_wait_for_lines = lines;
            input.push_back(piece);
            expected_lines.push_back(lines);
        }
        if (test.cut_last_line) {
            // The head of one more line stays unread in the sidecar's buffer
            // while the replies before it are awaited.
            const std::string last = unknown_method_request(99);
            input.back().bytes += last.substr(0, 5);
            input.push_back({last.substr(5), lines + 1});
            expected += unknown_method_reply(99);
            expected_lines.push_back(lines + 1);
        }
        const ProcessResult result = run_sidecar(input);
        EXPECT_EQ(result.lines_after_pieces, expected_lines);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.exit_status, 0);
    }
}

TEST(Sidecar, KeepsReadingWhenTheHostStopsReadingItsOutput) {
    // Far more than a pipe holds, so the input is only taken whole if the
    // sidecar reads on to its end; its replies and events all fail to go out.
    std::string input = R"({"id":0,"method":"activity.watch"})"
                        "\n";
    for (int i = 1; i < 20000; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"hello\"}\n";
    ProcessOptions options;
    options.close_stdout_early = true;
    const ProcessResult result = run_sidecar(input, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.input_written, input.size());
}

TEST(Sidecar, StartsWithClosedStandardDescriptors) {
    ProcessOptions no_stdin;
    no_stdin.close_in_child = {0};
    const ProcessResult without_input = run_sidecar(R"({"id":1,"method":"hello"})", no_stdin);
    EXPECT_EQ(without_input.exit_status, 0);
    EXPECT_EQ(without_input.out, "");

    ProcessOptions no_stderr;
    no_stderr.close_in_child = {2};
    const ProcessResult without_errors = run_sidecar(R"({"id":1,"method":"hello"})", no_stderr);
    EXPECT_EQ(without_errors.exit_status, 0);
    EXPECT_EQ(without_errors.out, HELLO_REPLY_1 + "\n");

    ProcessOptions no_stdout;
    no_stdout.close_in_child = {1};
    const ProcessResult without_output = run_sidecar(R"({"id":1,"method":"hello"})", no_stdout);
    EXPECT_EQ(without_output.exit_status, 0);
    EXPECT_EQ(without_output.out, "");
}

TEST(Sidecar, AnswersHugeLines) {
    // A 100 MB string id comes back whole; a million opening brackets are
    // refused at the nesting limit, without deep recursion.
    ProcessOptions measured;
    measured.measure_after_lines = 1;
    const std::string big(100 * 1024 * 1024, 'x');
    const std::string big_line = "{\"id\":\"" + big + "\",\"method\":\"m\"}";
    const ProcessResult echoed = run_sidecar(big_line + "\n", measured);
    EXPECT_EQ(echoed.out, R"({"error":{"code":"bad_request","message":"Unknown method m"},"id":")" + big +
                              "\",\"ok\":false}\n");
    EXPECT_EQ(echoed.exit_status, 0);

    const std::string deep_line(1'000'000, '[');
    const ProcessResult deep = run_sidecar(deep_line + "\n", measured);
    EXPECT_EQ(
        deep.out,
        R"({"error":{"code":"bad_request","message":"Not a request: recursion limit exceeded at line 1 column 128"},"id":null,"ok":false})"
        "\n");
    EXPECT_EQ(deep.exit_status, 0);

    // Memory grows with the line and no more, over what a one-line request
    // needs. Today the peak of the 100 MB line is three times its length: the
    // id read from it, and the reply line as it is copied into a larger
    // buffer while being written; a further copy of anything that long
    // breaks the bound.
    const ProcessResult small = run_sidecar(R"({"id":1,"method":"hello"})"
                                            "\n",
                                            measured);
    if (small.peak_rss == 0 || SANITIZED) GTEST_SKIP() << "peak memory not measured in this build";
    EXPECT_LT(echoed.peak_rss, small.peak_rss + big_line.size() * 7 / 2)
        << "peak " << echoed.peak_rss << " bytes";
    EXPECT_LT(deep.peak_rss, small.peak_rss + deep_line.size() * 7 / 2)
        << "peak " << deep.peak_rss << " bytes";
}

TEST(Sidecar, GivesBackTheMemoryOfALongRequest) {
    // Ids of many small pieces: an array of 3 M strings of one escaped
    // control character (25 MB) and an object of 1 M keys. Their buffers
    // are freed once they are answered, and the memory must go back to the
    // system with them rather than stay resident for the rest of the
    // session; the C library keeps it unless told otherwise.
    std::string array = R"({"id":[)";
    for (int i = 0; i < 3'000'000; ++i) {
        const char escaped[] = {'"', '\\', 'u', '0', '0', "01"[i % 32 / 16], "0123456789abcdef"[i % 16],
                                '"', 0};
        if (i > 0) array += ',';
        array += escaped;
    }
    array += R"(],"method":"nope"})";
    std::string object = R"({"id":{)";
    for (int i = 0; i < 1'000'000; ++i)
        object += (i == 0 ? "\"k" : ",\"k") + std::to_string(1'000'000 - i) + "\":1";
    object += R"(},"method":"nope"})";
    const std::string after = R"({"id":2,"method":"nope"})";

    ProcessOptions measured;
    measured.measure_after_lines = 1;
    const ProcessResult small = run_sidecar(after + "\n", measured);
    if (small.rss == 0 || SANITIZED) GTEST_SKIP() << "memory not measured in this build";
    for (const std::string* line : {&array, &object}) {
        measured.measure_after_lines = 4;
        // Twice, as the allocator's behaviour can change after the first.
        const ProcessResult result =
            run_sidecar(*line + "\n" + after + "\n" + *line + "\n" + after + "\n", measured);
        EXPECT_EQ(output_lines(result.out).size(), 4U);
        EXPECT_LT(result.rss, small.rss + (4 << 20))
            << "resident " << result.rss << " bytes after the long requests, " << small.rss << " without";
    }
}

TEST(Sidecar, StopsAWatcherWhenInputEnds) {
    const ProcessResult result = run_sidecar(R"({"id":3,"method":"activity.watch"})"
                                             "\n");
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<std::string> lines = output_lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    const std::string reply = R"({"id":3,"ok":true,"result":{}})";
    const std::string event = R"({"active":false,"apps":[],"event":"mic.activity"})";
    EXPECT_TRUE((lines[0] == reply && lines[1] == event) || (lines[0] == event && lines[1] == reply))
        << result.out;
}

}  // namespace
}  // namespace sidecar::testing
