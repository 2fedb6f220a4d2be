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
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sidecar {

enum class LineStatus {
    line,   // the next line is in place
    lost,   // memory ran out while the line was collected: the rest of it
            // was skipped, its bytes are dropped and the text left empty
    ended,  // the end of input (or a read error) before any byte of a new line
};

class LineReader {
public:
    explicit LineReader(int fd);

    // Replaces line with the next line.
    LineStatus next_line(std::string& line);

    // True when the next line is already whole in the buffer, so that
    // next_line returns it without reading (or waiting).
    bool has_buffered_line() const;

private:
    // Refills the buffer, waiting for input if need be; false at the end of
    // input or on error.
    bool fill();

    // Drops the bytes up to and including the next line feed; false when
    // the input ended (or failed) first.
    bool skip_rest_of_line();

    enum class State { reading, ended, failed };

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    State state_ = State::reading;
};

}  // namespace sidecar
