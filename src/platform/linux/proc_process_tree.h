// The process tree as /proc shows it, for the responsible-process walk
// (responsible_process.h): a process's parent from /proc/PID/stat, the file
// it runs from the file /proc/PID/exe leads to (device and inode, so an
// executable replaced on disk since still matches the processes that run
// the old one). Processes that cannot be read (another user's, hidepid)
// tell nothing. Keeps no state; any thread.
#pragma once

#include "platform/responsible_process.h"

namespace sidecar {

class ProcProcessTree final : public ProcessTree {
public:
    std::optional<std::uint32_t> parent(std::uint32_t pid) const override;
    std::optional<ExecutableIdentity> executable(std::uint32_t pid) const override;
};

}  // namespace sidecar
