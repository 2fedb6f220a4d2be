// The process responsible for a capturing one on Windows: its topmost
// ancestor that runs the same executable (a browser's or an editor's
// helpers are copies of the application started by it), each parent taken
// only when it runs and started before its child, so that a reused pid is
// never taken for a parent. Keeps no state; any thread.
#pragma once

#include "platform/activity_source.h"
#include "platform/windows/process_parent.h"

namespace sidecar {

// The identity of app's responsible process: app's own where no ancestor
// runs its executable (or where that ancestor cannot be named).
ProcessIdentity responsible_process(const AppInfo& app, const ProcessTree& tree);

}  // namespace sidecar
