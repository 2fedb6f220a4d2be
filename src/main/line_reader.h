// LineReader: buffered reading of lines of any length from a descriptor.
//
// A line ends at a line feed, which is removed together with a carriage
// return directly before it; a last line cut off by the end of input is
// taken whole. Interrupted reads are retried; a closed descriptor counts as
// the end of input, and so (quietly) does any other read error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sidecar {

class LineReader {
public:
    explicit LineReader(int fd);

    // Replaces line with the next line; false at the end of input (or on a
    // read error) when no byte of a new line was read.
    bool next_line(std::string& line);

private:
    // Refills the buffer; false at the end of input or on error.
    bool fill();

    enum class State { reading, ended, failed };

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    State state_ = State::reading;
};

}  // namespace sidecar
