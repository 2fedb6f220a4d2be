#include "platform/responsible_process.h"

namespace sidecar {

std::uint32_t topmost_same_executable_ancestor(std::uint32_t pid, const ProcessTree& tree) {
    const std::optional<ExecutableIdentity> own = tree.executable(pid);
    if (!own) return pid;
    std::uint32_t topmost = pid;
    for (int step = 0; step < MAX_ANCESTOR_STEPS; ++step) {
        const std::optional<std::uint32_t> parent = tree.parent(topmost);
        if (!parent || *parent == 0 || *parent == topmost || *parent == pid) return topmost;
        if (tree.executable(*parent) != own) return topmost;
        topmost = *parent;
    }
    return pid;  // a cycle: no answer to trust
}

}  // namespace sidecar
