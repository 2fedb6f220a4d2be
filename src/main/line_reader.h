// LineReader: buffered reading of lines of any length from a descriptor.
//
// A line ends at a line feed, which is removed together with a carriage
// return directly before it; a last line cut off by the end of input is
// taken whole. Interrupted reads are retried, and on a non-blocking
// descriptor the reader waits until there is more to read, so nothing read
// is lost. A closed descriptor counts as the end of input, and so (quietly)
// does any other read error. A line too long for the memory there is, is
// skipped to its end and reported as lost; the reader then goes on with the
// next line. Used by one thread.
//
// Lines are read in place: the input goes straight into one buffer and a
// line is handed out as a view of it, so no byte is copied on the way. The
// buffer grows by reallocation while a line is longer than it, which the C
// library does for large blocks by remapping pages rather than copying them.
// One read takes at most a kept buffer's worth, so from a file as through a
// pipe little is read past a line, and a long line's buffer goes as soon as
// it is let go.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace sidecar {

enum class LineStatus {
    line,   // the next line is in place
    lost,   // memory ran out while the line was collected: the rest of it
            // was skipped, its bytes are dropped and the view left empty
    ended,  // the end of input (or a read error) before any byte of a new line
};

class LineReader {
public:
    explicit LineReader(int fd);

    // Points line at the next line. The view stays valid until the next
    // call or release_long_line().
    LineStatus next_line(std::string_view& line);

    // True when the next line is already whole in the buffer, so that
    // next_line returns it without reading (or waiting).
    bool has_buffered_line();

    // Once nothing refers to the line any more: lets go of the buffer that a
    // line longer than what is kept for the lines after it needed, keeping
    // the bytes read after the line.
    void release_long_line();

private:
    struct Free {
        void operator()(char* memory) const noexcept { std::free(memory); }
    };

    // The line feed ending the line at begin_, or nullptr; scans each byte
    // once however many reads a line takes.
    const char* find_line_feed();

    // Makes room behind end_ for more input: moves the unfinished line to
    // the front of the buffer or, when it fills the buffer, doubles the
    // buffer. False when memory ran out.
    bool make_room();

    // Replaces the buffer with one of capacity bytes (not fewer than the
    // unread ones), keeping the unread bytes; false when memory ran out.
    bool reallocate(std::size_t capacity);

    // Reads up to room bytes into `into`, waiting for input if need be;
    // 0 at the end of input or on error, which the state then tells.
    std::size_t read_into(char* into, std::size_t room);

    // Reads more input behind end_; false at the end of input or on error.
    bool fill();

    // Drops the bytes up to and including the next line feed; false when
    // the input ended (or failed) first.
    bool skip_rest_of_line();

    // The same when not even the first buffer could be had: a byte at a
    // time, so that nothing of the next line is taken. Lost, or ended if
    // the input ended (or failed) before a byte of a line.
    LineStatus skip_unbuffered_line();

    enum class State { reading, ended, failed };

    int fd_;
    std::unique_ptr<char, Free> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line feed
    State state_ = State::reading;
};

}  // namespace sidecar
