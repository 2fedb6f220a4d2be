// The process tree on Windows, for the responsible-process walk
// (responsible_process.h) and for app.window's climb to an ancestor's
// window: every process's parent id as one look at the process list gives
// them, and the file each process runs, told by the volume serial number
// and file index of its image file. Windows keeps the parent's id after the
// parent has exited, and ids are reused, so a parent is taken only when it
// is running and was started before its child. Processes we may not look
// into tell nothing. Any thread.
#pragma once

#include <windows.h>

#include <unordered_map>

#include "platform/responsible_process.h"

namespace sidecar {

class SnapshotProcessTree final : public ProcessTree {
public:
    // Takes the look; an empty tree when the list cannot be had.
    static SnapshotProcessTree take();

    // The running parent of pid, none when there is none, it exited (its id
    // may have been reused) or either start time cannot be read.
    std::optional<std::uint32_t> parent(std::uint32_t pid) const override;
    // The image file pid runs; none when it cannot be opened or read.
    std::optional<ExecutableIdentity> executable(std::uint32_t pid) const override;

private:
    std::unordered_map<DWORD, DWORD> parents_;
};

}  // namespace sidecar
