// The process responsible for a capturing one on Windows: the shared rule's
// topmost ancestor that runs the same executable (responsible_process.h),
// over the process tree (snapshot_process_tree.h), named as a running app.
// Keeps no state; any thread.
#pragma once

#include "platform/activity_source.h"
#include "platform/responsible_process.h"

namespace sidecar {

// The identity of app's responsible process: app's own where no ancestor
// runs its executable (or where that ancestor cannot be named).
ProcessIdentity responsible_process(const AppInfo& app, const ProcessTree& tree);

}  // namespace sidecar
