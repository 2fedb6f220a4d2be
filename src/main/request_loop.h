// The request loop: reads request lines from input_fd until input ends,
// answers each with exactly one line on output_fd, and stops a running
// watcher before it returns. Replies to lines that are already read in
// may be written together in one call, but none waits for further input,
// for a handler that may wait, or for the loop's end. Runs on the calling
// thread, which must be the only reader of input_fd. Neither descriptor is
// closed.
//
// A line on which memory runs out (while it is read, decoded or answered)
// is lost alone: it is answered with OUT_OF_MEMORY_REPLY_LINE, and the loop
// goes on with the next line.
#pragma once

#include <string_view>

namespace sidecar {

inline constexpr std::string_view OUT_OF_MEMORY_MESSAGE = "Request dropped: out of memory";

// The error response with a null id, code bad_request and
// OUT_OF_MEMORY_MESSAGE, formatted in advance: writing it needs no memory.
inline constexpr std::string_view OUT_OF_MEMORY_REPLY_LINE =
    R"({"error":{"code":"bad_request","message":"Request dropped: out of memory"},"id":null,"ok":false})"
    "\n";

void run_request_loop(int input_fd, int output_fd);

}  // namespace sidecar
