// Who a capturing process is: its application user model id where it is a
// packaged application, else the full path of its executable, and the
// executable's file name; both UTF-8. Keeps no state; any thread.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/activity_source.h"

namespace sidecar {

// The AppInfo of pid; none when the process has exited (its session may
// outlive it). A running process we may not look into keeps its pid, with
// appId and name empty.
std::optional<AppInfo> running_app(DWORD pid);

// The full path of the executable pid runs; empty when it cannot be read.
std::wstring executable_of(DWORD pid);

}  // namespace sidecar
