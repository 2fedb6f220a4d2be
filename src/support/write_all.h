// write_all: the one loop that puts a run of bytes on a descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace sidecar {

// Writes all of bytes to fd, retrying interrupted and short writes and, on a
// non-blocking descriptor, waiting until it takes more. Stops at any other
// error (a closed pipe, for instance). Returns how many bytes were written.
std::size_t write_all(int fd, std::string_view bytes);

}  // namespace sidecar
