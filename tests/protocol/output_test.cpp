#include "protocol/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/json_value.h"

namespace sidecar {
namespace {

// A pipe whose read end is drained by a thread of its own, so that writers
// never wait on a full pipe unless a test wants them to.
class Pipe {
public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
    ~Pipe() {
        close_write_end();
        if (reader_.joinable()) reader_.join();
        if (read_fd_ >= 0) ::close(read_fd_);
    }

    int write_fd() const { return write_fd_; }

    void start_reading() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0) received_.append(buffer, n);
        });
    }
    void close_write_end() {
        if (write_fd_ >= 0) ::close(write_fd_);
        write_fd_ = -1;
    }
    void close_read_end() {
        ::close(read_fd_);
        read_fd_ = -1;
    }
    // Everything written, once the write end is closed.
    std::string finish() {
        close_write_end();
        reader_.join();
        return received_;
    }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread reader_;
    std::string received_;
};

TEST(Output, WritesEachMessageAsOneCompactLine) {
    Pipe pipe;
    pipe.start_reading();
    {
        SharedOutput output(pipe.write_fd());
        write_message(output, JsonObject{{"id", 3}, {"ok", true}, {"result", JsonObject{}}});
        write_message(output,
                      JsonObject{{"event", "mic.activity"}, {"active", false}, {"apps", JsonArray{}}});
        write_message(output, JsonArray{"a\tb", 1512.0, -0.0});
    }
    EXPECT_EQ(pipe.finish(),
              "{\"id\":3,\"ok\":true,\"result\":{}}\n"
              "{\"active\":false,\"apps\":[],\"event\":\"mic.activity\"}\n"
              "[\"a\\tb\",1512.0,-0.0]\n");
}

TEST(Output, LinesFromConcurrentWritersNeverInterleave) {
    // Lines far longer than the pipe's atomic write size, so that only the
    // lock keeps them whole.
    constexpr int THREADS = 8;
    constexpr int LINES_PER_THREAD = 50;
    Pipe pipe;
    pipe.start_reading();
    std::vector<std::string> bodies;
    for (int t = 0; t < THREADS; ++t) bodies.emplace_back(20'000, static_cast<char>('a' + t));
    {
        SharedOutput output(pipe.write_fd());
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([&output, &bodies, t] {
                for (int i = 0; i < LINES_PER_THREAD; ++i) write_message(output, JsonArray{t, i, bodies[t]});
            });
        }
        for (auto& writer : writers) writer.join();
    }
    const std::string received = pipe.finish();

    std::map<std::string, int> seen;
    std::size_t start = 0;
    while (start < received.size()) {
        const std::size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "last line has no line feed";
        ++seen[received.substr(start, end - start)];
        start = end + 1;
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES_PER_THREAD));
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < LINES_PER_THREAD; ++i) {
            const std::string line =
                "[" + std::to_string(t) + "," + std::to_string(i) + ",\"" + bodies[t] + "\"]";
            EXPECT_EQ(seen[line], 1) << "thread " << t << " line " << i;
        }
    }
}

TEST(Output, HugeLineIsWrittenWhole) {
    Pipe pipe;
    pipe.start_reading();
    std::string text(20'000'000, 'x');
    text[12'345'678] = '"';
    {
        SharedOutput output(pipe.write_fd());
        write_message(output, text);
        write_message(output, nullptr);
    }
    const std::string received = pipe.finish();
    std::string expected = "\"" + text + "\"\nnull\n";
    expected.insert(1 + 12'345'678, 1, '\\');
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST(Output, WaitsWhenNonBlockingPipeIsFull) {
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.write_fd(), F_SETFL, ::fcntl(pipe.write_fd(), F_GETFL) | O_NONBLOCK), 0);
    const std::string text(1'000'000, 'y');
    SharedOutput output(pipe.write_fd());
    // Fill the pipe before anyone reads, so that the write meets EAGAIN.
    std::thread writer([&] { write_message(output, text); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.start_reading();
    writer.join();
    EXPECT_TRUE(pipe.finish() == "\"" + text + "\"\n");
}

// A regular file as the output, so that nothing written waits for a reader
// and the test can look at what has gone out so far.
class FileOutput {
public:
    FileOutput() : file_(std::tmpfile()) {}
    ~FileOutput() {
        if (file_) std::fclose(file_);
    }
    int fd() const { return file_ ? ::fileno(file_) : -1; }
    std::string written() const {
        struct stat status {};
        if (::fstat(fd(), &status) != 0) return "<fstat failed>";
        std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
        if (::pread(fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return "<short>";
        return bytes;
    }

private:
    std::FILE* file_;
};

TEST(Output, HeldLinesGoOutBeforeAnyOtherAndWithinTheLimit) {
    FileOutput file;
    ASSERT_GE(file.fd(), 0);
    SharedOutput output(file.fd());
    const std::string near_limit(SharedOutput::HELD_LIMIT - 4, 'x');
    const std::string over_limit(SharedOutput::HELD_LIMIT + 1, 'y');
    std::string expected;
    struct Step {
        const char* name;
        std::function<void()> act;
        std::string goes_out;  // what the wire gains by it
    };
    const Step steps[] = {
        {"held", [&] { output.hold_line("a\n"); }, ""},
        {"held behind it", [&] { output.hold_line("b\n"); }, ""},
        {"a line not held comes after them", [&] { output.write_line("e\n"); }, "a\nb\ne\n"},
        {"held again", [&] { output.hold_line("c\n"); }, ""},
        {"flushed", [&] { output.flush(); }, "c\n"},
        {"nothing to flush", [&] { output.flush(); }, ""},
        {"held up to the limit", [&] { output.hold_line(near_limit); }, ""},
        {"still within it", [&] { output.hold_line("12\n"); }, ""},
        {"past it", [&] { output.hold_line("345\n"); }, near_limit + "12\n345\n"},
        {"longer than the limit alone", [&] { output.hold_line(over_limit); }, over_limit},
        {"held once more", [&] { output.hold_line("d\n"); }, ""},
        {"the event of another thread", [&] { std::thread([&] { output.write_line("f\n"); }).join(); },
         "d\nf\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        expected += step.goes_out;
        EXPECT_TRUE(file.written() == expected);
    }
}

TEST(Output, ClosedReaderIsIgnored) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    {
        Pipe pipe;
        pipe.close_read_end();
        SharedOutput output(pipe.write_fd());
        write_message(output, JsonObject{{"id", 1}});
        write_message(output, std::string(1'000'000, 'z'));
        // Still usable: the next call returns just as quietly.
        write_message(output, nullptr);
    }
    std::signal(SIGPIPE, previous);
}

TEST(Output, BadDescriptorIsIgnored) {
    SharedOutput output(-1);
    write_message(output, JsonObject{{"id", 1}});
}

}  // namespace
}  // namespace sidecar
