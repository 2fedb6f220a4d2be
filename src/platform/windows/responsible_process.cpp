#include "platform/windows/responsible_process.h"

#include <string>

#include "platform/windows/process_identity.h"

namespace sidecar {

namespace {

// How far up the tree the walk goes; a loop in stale parent ids ends here.
constexpr int MAX_ANCESTORS = 64;

// Paths on Windows compare without regard to case.
bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace

ProcessIdentity responsible_process(const AppInfo& app, const ProcessTree& tree) {
    const ProcessIdentity own{app.pid, app.appId, app.name};
    const std::wstring executable = executable_of(app.pid);
    if (executable.empty()) return own;
    DWORD top = app.pid;
    for (int step = 0; step < MAX_ANCESTORS; ++step) {
        const std::optional<DWORD> parent = tree.parent_of(top);
        if (!parent || !same_path(executable_of(*parent), executable)) break;
        top = *parent;
    }
    if (top == app.pid) return own;
    const std::optional<AppInfo> ancestor = running_app(top);
    if (!ancestor) return own;
    return ProcessIdentity{ancestor->pid, ancestor->appId, ancestor->name};
}

}  // namespace sidecar
