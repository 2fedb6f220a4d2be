// The responsible process where the system keeps no record of it (Linux,
// Windows): the topmost process, from the given one up through its parent,
// grandparent, …, that runs the same executable, stopping below the first
// ancestor that runs another one. A browser's audio process and an
// Electron application's helpers run their application's executable and
// are traced to it; a recorder started from a shell is its own.
//
// The platform supplies a ProcessTree: each process's parent and an
// identity of its executable file that equal files share. A process whose
// executable cannot be told is its own; so is any walk that finds a cycle.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace sidecar {

// What one file is, as the system tells files apart (device and file
// number on Linux; a volume serial and file index on Windows).
struct ExecutableIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    // The parent of pid; none when pid is not there (or not to be read) or
    // has no parent of its own.
    virtual std::optional<std::uint32_t> parent(std::uint32_t pid) const = 0;
    // The file pid runs; none when it cannot be told.
    virtual std::optional<ExecutableIdentity> executable(std::uint32_t pid) const = 0;
};

// At most this many steps up; far beyond any real process tree.
inline constexpr int MAX_ANCESTOR_STEPS = 4096;

std::uint32_t topmost_same_executable_ancestor(std::uint32_t pid, const ProcessTree& tree);

}  // namespace sidecar
