// The I/O floor of the request loop: reads standard input exactly as the
// sidecar does (the same LineReader, so the same buffer size and line
// assembly) and answers every line with one fixed reply line, written with
// one write call per line as the sidecar's output does. Nothing is decoded,
// checked or formatted, so whatever the sidecar costs beyond this program
// is the cost of its own work.
//
// bench/throughput runs both programs on the same inputs and reports the
// sidecar's figures as ratios to this one's.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string_view>

#include "main/line_reader.h"
#include "support/write_all.h"

namespace {

// As long as the sidecar's answer to a small unknown-method request.
constexpr std::string_view REPLY =
    "{\"error\":{\"code\":\"bad_request\",\"message\":\"Unknown method nope\"},\"id\":1,\"ok\":false}\n";

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    sidecar::LineReader reader(STDIN_FILENO);
    std::string_view line;
    while (reader.next_line(line) != sidecar::LineStatus::ended) {
        sidecar::write_all(STDOUT_FILENO, REPLY);
        reader.release_long_line();
    }
    return 0;
}
