#include "platform/windows/responsible_process.h"

#include "platform/windows/process_identity.h"

namespace sidecar {

ProcessIdentity responsible_process(const AppInfo& app, const ProcessTree& tree) {
    const ProcessIdentity own{app.pid, app.appId, app.name};
    const std::uint32_t top = topmost_same_executable_ancestor(app.pid, tree);
    if (top == app.pid) return own;
    const std::optional<AppInfo> ancestor = running_app(top);
    if (!ancestor) return own;
    return ProcessIdentity{ancestor->pid, ancestor->appId, ancestor->name};
}

}  // namespace sidecar
