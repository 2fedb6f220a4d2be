// Runs the built sidecar as a child process for end-to-end tests: feeds it
// bytes on standard input, collects standard output and standard error, and
// reports how it exited. SIDECAR_E2E_BINARY in the environment names another
// build of the product to run instead (the installed release build, say).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace sidecar::testing {

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_status = -1;           // -1 when it did not exit normally
    int signal = 0;                 // the signal that ended it, if any
    std::size_t input_written = 0;  // bytes of the input the child's standard input took
    // The child's peak resident set in bytes, when measure_after_lines was
    // given and the system shows it (Linux); else 0.
    std::size_t peak_rss = 0;
    // Its resident set at that moment.
    std::size_t rss = 0;
    // For each piece of input, how many lines had come out when the wait
    // after it ended (while standard input was still open).
    std::vector<std::size_t> lines_after_pieces;
};

struct ProcessOptions {
    bool close_stdout_early = false;  // the host stops reading at once
    std::vector<int> close_in_child;  // descriptors closed before exec
    // Once this many lines have come out (or the output ended), the child's
    // peak resident set is read, before its standard input is closed.
    std::size_t measure_after_lines = 0;
    // The child's standard input is a pipe with O_NONBLOCK set, as some
    // hosts hand it over.
    bool nonblocking_input = false;
    // If not 0, the child's address space (RLIMIT_AS) is limited to this
    // many bytes.
    std::size_t address_space_limit = 0;
    // "NAME=value" entries added to the child's environment.
    std::vector<std::string> extra_environment;
};

// A piece of input; after writing it the host waits until this many lines
// have come out in all (or the output ended), then pauses.
struct InputPiece {
    std::string bytes;
    std::size_t then_wait_for_lines = 0;
    std::chrono::milliseconds then_pause{0};
};

// Writes input, closes the child's standard input and waits for it to exit.
ProcessResult run_sidecar(const std::string& input, const ProcessOptions& options = {});

// The same with the input written piece by piece.
ProcessResult run_sidecar(const std::vector<InputPiece>& input, const ProcessOptions& options = {});

// Splits output into lines; every line must end with a line feed.
std::vector<std::string> output_lines(const std::string& out);

}  // namespace sidecar::testing
