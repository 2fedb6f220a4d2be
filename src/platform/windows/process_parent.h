// A process's parent on Windows: the step by which a helper process is traced
// to the application that started it. Windows keeps the parent's id after
// the parent has exited, and ids are reused, so a parent is taken only when
// it is running and was started before its child. Keeps no state; any
// thread.
#pragma once

#include <windows.h>

#include <optional>
#include <unordered_map>

namespace sidecar {

// Every process's parent id as one look at the process list gives them.
class ProcessTree {
public:
    // Takes the look; an empty tree when the list cannot be had.
    static ProcessTree take();

    // The running parent of pid, none when there is none, it exited (its id
    // may have been reused) or either start time cannot be read.
    std::optional<DWORD> parent_of(DWORD pid) const;

private:
    std::unordered_map<DWORD, DWORD> parents_;
};

}  // namespace sidecar
