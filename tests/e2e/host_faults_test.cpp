// End-to-end: faults a host causes that must cost no more than they touch,
// the built sidecar run as a child process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/sidecar_process.h"
#include "sanitized_build.h"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;

// Requests whose replies are the same on every platform, so that the tests
// can run against any build of the product (SIDECAR_E2E_BINARY).
std::string request(int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"nope"})";
}

std::string reply(int id) {
    return R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":)" + std::to_string(id) +
           R"(,"ok":false})";
}

constexpr const char* OUT_OF_MEMORY_REPLY =
    R"({"error":{"code":"bad_request","message":"Request dropped: out of memory"},"id":null,"ok":false})";

TEST(HostFaults, ReadsANonBlockingStandardInputThroughPauses) {
    // Each pause finds the pipe empty, so every read after it would fail
    // with EAGAIN; one pause falls inside a line.
    const std::string second = request(2);
    const std::string second_head = second.substr(0, 10);
    const std::string second_tail = second.substr(10);
    const std::vector<InputPiece> input = {
        {request(1) + "\n", 1, 100ms},
        {second_head, 0, 200ms},
        {second_tail + "\n" + request(3) + "\n", 3, 100ms},
        {request(4), 0, 100ms},  // the last line, without a line feed
    };
    ProcessOptions options;
    options.nonblocking_input = true;
    const ProcessResult result = run_sidecar(input, options);
    EXPECT_EQ(result.out, reply(1) + "\n" + reply(2) + "\n" + reply(3) + "\n" + reply(4) + "\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
}

// Comfortably more than the sidecar needs (under 20 MB), far less than the
// lines below take.
constexpr std::size_t ADDRESS_SPACE_LIMIT = 64 << 20;

TEST(HostFaults, LosesOnlyTheLineOnWhichMemoryRunsOut) {
    if (SANITIZED) GTEST_SKIP() << "a limited address space is not possible under the sanitizers";
#ifdef __APPLE__
    GTEST_SKIP() << "macOS does not limit the address space";
#endif
    // 2.5 M numbers: 12.5 MB of text, and 47.5 MB once read, since 1e15 is
    // echoed as 1000000000000000.0.
    std::string long_numbers;
    long_numbers.reserve(5 * 2'500'000);
    for (int i = 0; i < 2'500'000; ++i) long_numbers += i == 0 ? "1e15" : ",1e15";
    const std::string too_long(ADDRESS_SPACE_LIMIT * 3 / 2, 'x');  // longer than the address space
    struct Case {
        const char* what;
        std::string line;
        const char* terminator;
    };
    const Case cases[] = {
        {"an id of 2.5 M long-written numbers", R"({"id":[)" + long_numbers + R"(],"method":"nope"})", "\n"},
        {"a string id longer than the address space", R"({"id":")" + too_long + R"(","method":"nope"})",
         "\n"},
        {"a line longer than the address space", too_long, "\r\n"},
        {"a last line longer than the address space", R"({"id":")" + too_long, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options;
        options.address_space_limit = ADDRESS_SPACE_LIMIT;
        const bool last = *c.terminator == '\0';
        // The request after the huge line comes in the same write, so it
        // must be found where the huge line's skipped rest ends.
        const ProcessResult result =
            run_sidecar(request(1) + "\n" + c.line + c.terminator + (last ? "" : request(2) + "\n"), options);
        std::string expected = reply(1) + "\n" + OUT_OF_MEMORY_REPLY + "\n";
        if (!last) expected += reply(2) + "\n";
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.err, "");
    }
}

// The line reader's first buffer (64 KiB) cannot be had: each line read
// while it cannot is lost alone, read a byte at a time so that nothing of
// the next line goes with it, and the buffer is tried again for the next.
TEST(HostFaults, LosesOnlyTheLinesReadWhileNoBufferCanBeHad) {
#ifndef FAILING_MALLOC_LIBRARY
    GTEST_SKIP() << "needs a preloaded malloc (glibc, no sanitizer runtime)";
#else
    struct Case {
        const char* what;
        int failures;
        std::string input;
        std::string output;
    };
    const std::string dropped = std::string(OUT_OF_MEMORY_REPLY) + "\n";
    const Case cases[] = {
        {"once", 1, request(1) + "\n" + request(2) + "\n", dropped + reply(2) + "\n"},
        {"three times", 3, request(1) + "\n" + request(2) + "\r\n" + request(3) + "\n" + request(4) + "\n",
         dropped + dropped + dropped + reply(4) + "\n"},
        {"on the last line, without a line feed", 1, request(1), dropped},
        {"with no input at all", 1, "", ""},
    };
    // The dynamic loader splits LD_PRELOAD at spaces and colons, which a
    // build directory may hold: the library is named through a link in a
    // directory of our own.
    char directory[] = "/tmp/sidecar-preload.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string library = std::string(directory) + "/failing_malloc.so";
    ASSERT_EQ(symlink(FAILING_MALLOC_LIBRARY, library.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options;
        options.extra_environment = {"LD_PRELOAD=" + library, "FAILING_MALLOC_SIZE=65536",
                                     "FAILING_MALLOC_TIMES=" + std::to_string(c.failures)};
        const ProcessResult result = run_sidecar(c.input, options);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
    unlink(library.c_str());
    rmdir(directory);
#endif
}

// Ids are held in their written form, a byte or two an element: an id of
// 12.6 MB in 4 M elements, or an object of 1 M members in reverse key order,
// is echoed within an address space of 64 MB (as a tree of values it took
// far more).
TEST(HostFaults, EchoesHugeIdsWithinALimitedAddressSpace) {
    if (SANITIZED) GTEST_SKIP() << "a limited address space is not possible under the sanitizers";
#ifdef __APPLE__
    GTEST_SKIP() << "macOS does not limit the address space";
#endif
    std::string empty_arrays = "[";
    for (int i = 0; i < (4 << 20); ++i) empty_arrays += i == 0 ? "[]" : ",[]";
    empty_arrays += "]";
    std::string reversed = "{";
    std::string sorted = "{";
    for (int k = 0; k < (1 << 20); ++k) {
        char key[16];
        std::snprintf(key, sizeof key, "\"k%07d\":1", (1 << 20) - 1 - k);
        reversed += (k == 0 ? "" : ",") + std::string(key);
        std::snprintf(key, sizeof key, "\"k%07d\":1", k);
        sorted += (k == 0 ? "" : ",") + std::string(key);
    }
    reversed += "}";
    sorted += "}";
    struct Case {
        const char* what;
        const std::string& id;
        const std::string& written;
    };
    const Case cases[] = {{"4 M empty arrays", empty_arrays, empty_arrays},
                          {"1 M members in reverse order", reversed, sorted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options;
        options.address_space_limit = ADDRESS_SPACE_LIMIT;
        const ProcessResult result =
            run_sidecar(R"({"id":)" + c.id + R"(,"method":"nope"})" + "\n" + request(2) + "\n", options);
        const std::string expected =
            R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":)" + c.written +
            R"(,"ok":false})" + "\n" + reply(2) + "\n";
        EXPECT_TRUE(result.out == expected) << result.out.substr(0, 200);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
}

// app.window reads of its params the pid alone: the rest is only checked
// where it lies in the line, so 12.6 MB of params in 4 M values are
// answered within an address space of 64 MB, wherever the pid stands.
TEST(HostFaults, ReadsTheWindowRequestsPidWithinALimitedAddressSpace) {
    if (SANITIZED) GTEST_SKIP() << "a limited address space is not possible under the sanitizers";
#ifdef __APPLE__
    GTEST_SKIP() << "macOS does not limit the address space";
#endif
    std::string empty_arrays = "[";
    std::string empty_objects = "[";
    for (int i = 0; i < (4 << 20); ++i) {
        empty_arrays += i == 0 ? "[]" : ",[]";
        empty_objects += i == 0 ? "{}" : ",{}";
    }
    empty_arrays += "]";
    empty_objects += "]";
    // No process has this pid, so no window: the same reply everywhere.
    const std::string pid = R"("pid":4294967295)";
    const std::string params[] = {"{" + pid + R"(,"extra":)" + empty_arrays + "}",
                                  R"({"extra":)" + empty_objects + "," + pid + "}"};
    for (const std::string& p : params) {
        SCOPED_TRACE(p.substr(0, 40));
        ProcessOptions options;
        options.address_space_limit = ADDRESS_SPACE_LIMIT;
        const ProcessResult result = run_sidecar(
            R"({"id":1,"method":"app.window","params":)" + p + "}\n" + request(2) + "\n", options);
        EXPECT_EQ(result.out, R"({"id":1,"ok":true,"result":{"window":null}})"
                              "\n" +
                                  reply(2) + "\n");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace sidecar::testing
