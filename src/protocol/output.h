// SharedOutput: the one handle on standard output, shared by the request
// loop (responses) and the watcher thread (events).
//
// write_message formats one value as a compact JSON line and writes it with
// its line feed in a single write under the lock, so lines from different
// threads never interleave. Write errors (a closed pipe, for instance) are
// dropped: the line is lost and the caller goes on. A line that cannot be
// formatted for want of memory is dropped too, and the caller is told, so
// that a reply can be replaced by a smaller one. Safe from any thread.
#pragma once

#include <mutex>

#include "protocol/json_value.h"

namespace sidecar {

class SharedOutput {
public:
    // Does not take ownership of fd.
    explicit SharedOutput(int fd) : fd_(fd) {}
    SharedOutput(const SharedOutput&) = delete;
    SharedOutput& operator=(const SharedOutput&) = delete;

    // Writes all of bytes under the lock, retrying short and interrupted
    // writes; gives up silently on any other error.
    void write_line(std::string_view bytes);

private:
    std::mutex mutex_;
    int fd_;
};

// False only when the line could not be formatted for want of memory;
// nothing is written then. A line lost to a write error counts as written.
bool write_message(SharedOutput& output, const JsonValue& message);

}  // namespace sidecar
