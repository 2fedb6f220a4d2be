// What /proc says a running process is called: the name it was started
// under (/proc/PID/comm: the file name it was run by, a symlink's own name
// included, at most 15 bytes), and the file name of the executable it runs
// (/proc/PID/exe, symlinks resolved). Keeps no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sidecar {

struct ProcessNames {
    std::optional<std::string> command;     // "parecord"; none where it cannot be read
    std::optional<std::string> executable;  // "pacat"; none where it cannot be read (another user's process)

    friend bool operator==(const ProcessNames&, const ProcessNames&) = default;
};

// How the names of a pid are looked up: read_process_names in the product.
using ProcessNamesReader = ProcessNames (*)(std::uint32_t pid);

ProcessNames read_process_names(std::uint32_t pid);

}  // namespace sidecar
