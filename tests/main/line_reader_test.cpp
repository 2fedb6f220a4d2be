// The line reader against inputs that arrive in pieces of every size: each
// line comes out whole and exact, wherever the reads cut it, however long it
// is and whether or not the buffer a long line needed was let go after it.
#include "main/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/write_all.h"

namespace sidecar {
namespace {

// The lines a reader must give for input: split at line feeds, a carriage
// return before a line feed removed, a last line without a line feed kept
// as it is.
std::vector<std::string> expected_lines(const std::string& input) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < input.size()) {
        const std::size_t feed = input.find('\n', start);
        if (feed == std::string::npos) {
            lines.push_back(input.substr(start));
            break;
        }
        std::string line = input.substr(start, feed - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = feed + 1;
    }
    return lines;
}

std::vector<std::string> read_all(LineReader& reader, bool release) {
    std::vector<std::string> lines;
    std::string_view line;
    while (true) {
        const LineStatus status = reader.next_line(line);
        if (status == LineStatus::ended) break;
        EXPECT_EQ(status, LineStatus::line);
        lines.emplace_back(line);
        if (release) reader.release_long_line();
    }
    return lines;
}

// Writes input into a pipe chunk bytes at a time, so that reads end at
// every kind of place in a line.
std::vector<std::string> read_through_pipe(const std::string& input, std::size_t chunk, bool release) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size(); at += chunk)
            write_all(ends[1], std::string_view(input).substr(at, chunk));
        close(ends[1]);
    });
    LineReader reader(ends[0]);
    std::vector<std::string> lines = read_all(reader, release);
    writer.join();
    close(ends[0]);
    return lines;
}

// A descriptor of a nameless regular file that holds input, at its start;
// -1 when none can be made.
int file_holding(const std::string& input) {
    char path[] = "/tmp/line_reader_test.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    unlink(path);
    write_all(fd, input);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A regular file, from which one read takes all it is asked for, the lines
// after a long one included.
std::vector<std::string> read_through_file(const std::string& input, bool release) {
    const int fd = file_holding(input);
    if (fd < 0) return {};
    LineReader reader(fd);
    std::vector<std::string> lines = read_all(reader, release);
    close(fd);
    return lines;
}

// Lines of n bytes, each byte telling where it is, so that a byte lost,
// doubled or moved shows.
std::string numbered_line(std::size_t n, char tag) {
    std::string line(n, tag);
    for (std::size_t i = 0; i < n; i += 97) line[i] = static_cast<char>('0' + (i / 97) % 10);
    return line;
}

struct Input {
    const char* name;
    std::string text;
};

std::vector<Input> inputs() {
    constexpr std::size_t BUFFER = 64 * 1024;
    return {
        {"empty", ""},
        {"one feed", "\n"},
        {"last line without a feed", "a\nb"},
        {"crlf", "a\r\nb\r\n\r\n"},
        {"a lone carriage return stays", "a\rb\n\r"},
        {"around the buffer's size", numbered_line(BUFFER - 1, 'a') + "\n" + numbered_line(BUFFER, 'b') +
                                         "\n" + numbered_line(BUFFER + 1, 'c') + "\r\n" +
                                         numbered_line(2 * BUFFER, 'd') + "\nx\n"},
        {"a line past what is kept, between short ones",
         "before\n" + numbered_line(3 << 20, 'L') + "\r\nafter\n" + std::string(70000, ' ') + "\nlast"},
        {"two long lines in a row",
         numbered_line(1 << 21, 'p') + "\n" + numbered_line((1 << 21) + 5, 'q') + "\n"},
        {"a long last line without a feed", "s\n" + numbered_line((1 << 20) + 3, 'z')},
    };
}

TEST(LineReaderTest, EveryLineComesOutWholeWhereverTheReadsCutIt) {
    for (const Input& input : inputs()) {
        const std::vector<std::string> expected = expected_lines(input.text);
        for (const bool release : {false, true}) {
            SCOPED_TRACE(std::string(input.name) + (release ? ", long buffers released" : ", buffers kept"));
            EXPECT_EQ(read_through_file(input.text, release), expected) << "from a file";
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65535},
                                            std::size_t{65537}, std::size_t{1} << 20}) {
                // Tiny pieces only where that is quick.
                if (chunk < 64 && input.text.size() > 300000) continue;
                EXPECT_EQ(read_through_pipe(input.text, chunk, release), expected)
                    << "in pieces of " << chunk;
            }
        }
    }
}

TEST(LineReaderTest, AWholeLineIsBufferedOnlyOnceItsFeedHasBeenRead) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    LineReader reader(ends[0]);
    std::string_view line;
    EXPECT_FALSE(reader.has_buffered_line()) << "nothing read yet";

    write_all(ends[1], "a\nb\nc");
    ASSERT_EQ(reader.next_line(line), LineStatus::line);
    EXPECT_EQ(line, "a");
    EXPECT_TRUE(reader.has_buffered_line()) << "b came with a";
    ASSERT_EQ(reader.next_line(line), LineStatus::line);
    EXPECT_EQ(line, "b");
    EXPECT_FALSE(reader.has_buffered_line()) << "c has no feed yet";

    write_all(ends[1], "d\ne\n");
    EXPECT_FALSE(reader.has_buffered_line()) << "asking does not read";
    ASSERT_EQ(reader.next_line(line), LineStatus::line);
    EXPECT_EQ(line, "cd");
    EXPECT_TRUE(reader.has_buffered_line());
    ASSERT_EQ(reader.next_line(line), LineStatus::line);
    EXPECT_EQ(line, "e");

    close(ends[1]);
    EXPECT_EQ(reader.next_line(line), LineStatus::ended);
    EXPECT_EQ(reader.next_line(line), LineStatus::ended) << "and stays ended";
    close(ends[0]);
}

// From a file, one read after a long line can take megabytes of the short
// lines behind it. Letting the long line's buffer go must not move those
// bytes again after every short line: a million lines would then take
// hours, where they take a fraction of a second. The reading runs in a
// child process that an alarm ends if it takes minutes.
TEST(LineReaderTest, ShortLinesReadAheadAfterALongOneAreNotMovedLineByLine) {
    constexpr int LINES = 1'000'000;
    std::string input = numbered_line(2 << 20, 'L') + "\n";
    for (int i = 0; i < LINES; ++i) input += "{}\n";
    const int fd = file_holding(input);
    ASSERT_GE(fd, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(120);
        LineReader reader(fd);
        std::string_view line;
        int short_lines = 0;
        while (reader.next_line(line) == LineStatus::line) {
            if (line == "{}") ++short_lines;
            reader.release_long_line();
        }
        _exit(short_lines == LINES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(fd);
    ASSERT_FALSE(WIFSIGNALED(status)) << "still reading after two minutes";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "lines lost";
}

// A read from a regular file takes all it is asked for: when a long line
// has made the buffer large, filling it would take megabytes of the lines
// after it, and the buffer could not go while they wait in it. No more than
// what is kept for short lines is read past a line's end.
TEST(LineReaderTest, ReadsLittlePastALongLineFromAFile) {
    constexpr std::size_t LONG = (5 << 20) + 123;
    std::string input = numbered_line(LONG, 'L') + "\n";
    while (input.size() < (16 << 20)) input += "{\"id\":1,\"method\":\"nope\"}\n";
    const int fd = file_holding(input);
    ASSERT_GE(fd, 0);
    LineReader reader(fd);
    std::string_view line;
    ASSERT_EQ(reader.next_line(line), LineStatus::line);
    EXPECT_EQ(line.size(), LONG);
    const off_t read_ahead = lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(LONG + 1);
    EXPECT_LE(read_ahead, off_t{1} << 20) << "bytes read past the long line";
    reader.release_long_line();
    ASSERT_EQ(reader.next_line(line), LineStatus::line);
    EXPECT_EQ(line, R"({"id":1,"method":"nope"})");
    close(fd);
}

TEST(LineReaderTest, AClosedDescriptorIsTheEndOfInput) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    close(ends[1]);
    LineReader reader(ends[0]);
    std::string_view line;
    EXPECT_EQ(reader.next_line(line), LineStatus::ended);
}

}  // namespace
}  // namespace sidecar
