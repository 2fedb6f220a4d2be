#include "platform/linux/proc_process_tree.h"

#include <sys/stat.h>

#include <string>

#include "platform/linux/process_parent.h"

namespace sidecar {

std::optional<std::uint32_t> ProcProcessTree::parent(std::uint32_t pid) const {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    const std::optional<pid_t> found = parent_process(static_cast<pid_t>(pid));
    if (!found || *found <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(*found);
}

std::optional<ExecutableIdentity> ProcProcessTree::executable(std::uint32_t pid) const {
    if (pid == 0) return std::nullopt;
    struct stat file {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &file) != 0) return std::nullopt;
    return ExecutableIdentity{static_cast<std::uint64_t>(file.st_dev),
                              static_cast<std::uint64_t>(file.st_ino)};
}

}  // namespace sidecar
