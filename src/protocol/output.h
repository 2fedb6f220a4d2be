// SharedOutput: the one handle on standard output, shared by the request
// loop (responses) and the watcher thread (events).
//
// write_message formats one value as a compact JSON line and writes it with
// its line feed in a single write under the lock, so lines from different
// threads never interleave. Write errors (a closed pipe, for instance) are
// dropped: the line is lost and the caller goes on. A line that cannot be
// formatted for want of memory is dropped too, and the caller is told, so
// that a reply can be replaced by a smaller one. Safe from any thread.
//
// The request loop may hold its replies back to write several in one call
// (hold_line); whoever holds must flush before it waits for anything. Every
// write of a line that is not held first writes what is held, under the
// same lock, so the wire carries every line in the order it was given.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/json_value.h"

namespace sidecar {

class SharedOutput {
public:
    // Does not take ownership of fd.
    explicit SharedOutput(int fd) : fd_(fd) {}
    SharedOutput(const SharedOutput&) = delete;
    SharedOutput& operator=(const SharedOutput&) = delete;

    // Writes what is held, then all of bytes, under the lock, retrying short
    // and interrupted writes; gives up silently on any other error.
    void write_line(std::string_view bytes);

    // Keeps bytes back, behind what is already held, while all of it stays
    // within HELD_LIMIT; otherwise writes what is held and bytes at once.
    // Without memory to hold them, bytes are written at once too: nothing
    // is lost.
    void hold_line(std::string_view bytes);

    // Writes what is held.
    void flush();

    static constexpr std::size_t HELD_LIMIT = 64 * 1024;

private:
    void write_held();  // with the lock taken

    std::mutex mutex_;
    int fd_;
    std::string held_;  // reserved once at HELD_LIMIT, never grown beyond it
};

// False only when the line could not be formatted for want of memory;
// nothing is written then. A line lost to a write error counts as written.
bool write_message(SharedOutput& output, const JsonValue& message);

// Writes one line that format(std::string& line) appends to an empty
// buffer, the line feed added here: the same as write_message for a line
// formatted straight from its parts. The buffer is the calling thread's,
// kept from line to line.
template <class Format>
bool write_formatted_line(SharedOutput& output, Format&& format);

// The same, but the line is held (SharedOutput::hold_line).
template <class Format>
bool hold_formatted_line(SharedOutput& output, Format&& format);

namespace output_detail {
// Room for a typical response or event, so that formatting one does not
// grow the line over and over.
inline constexpr std::size_t INITIAL_LINE_CAPACITY = 256;
std::string& line_buffer();
void finish_line(SharedOutput& output, std::string& line, bool hold);
void drop_line(std::string& line);

template <class Format>
bool format_line(SharedOutput& output, Format&& format, bool hold) {
    std::string& line = line_buffer();
    try {
        line.reserve(output_detail::INITIAL_LINE_CAPACITY);  // never shrinks
        format(line);
        line += '\n';
    } catch (const std::bad_alloc&) {
        // A line that cannot be formatted is dropped like one that cannot be
        // written.
        drop_line(line);
        return false;
    }
    finish_line(output, line, hold);
    return true;
}
}  // namespace output_detail

template <class Format>
bool write_formatted_line(SharedOutput& output, Format&& format) {
    return output_detail::format_line(output, std::forward<Format>(format), false);
}

template <class Format>
bool hold_formatted_line(SharedOutput& output, Format&& format) {
    return output_detail::format_line(output, std::forward<Format>(format), true);
}

}  // namespace sidecar
