#include "platform/windows/snapshot_process_tree.h"

#include <tlhelp32.h>

#include <string>

#include "platform/windows/process_identity.h"
#include "platform/windows/win32_handles.h"

namespace sidecar {

namespace {

// When the process was started, as FILETIME ticks.
std::optional<ULONGLONG> start_time(DWORD pid) {
    const ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

SnapshotProcessTree SnapshotProcessTree::take() {
    SnapshotProcessTree tree;
    const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return tree;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        tree.parents_[entry.th32ProcessID] = entry.th32ParentProcessID;
    }
    return tree;
}

std::optional<std::uint32_t> SnapshotProcessTree::parent(std::uint32_t pid) const {
    const auto found = parents_.find(pid);
    if (found == parents_.end() || found->second == 0 || found->second == pid) return std::nullopt;
    const DWORD parent = found->second;
    const std::optional<ULONGLONG> child_started = start_time(pid);
    const std::optional<ULONGLONG> parent_started = start_time(parent);
    if (!child_started || !parent_started || *parent_started > *child_started) return std::nullopt;
    return parent;
}

std::optional<ExecutableIdentity> SnapshotProcessTree::executable(std::uint32_t pid) const {
    const std::wstring path = executable_of(pid);
    if (path.empty()) return std::nullopt;
    // Reading attributes takes no share of the file: a running image, open
    // without write sharing, opens all the same.
    const ScopedHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    return ExecutableIdentity{
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

}  // namespace sidecar
