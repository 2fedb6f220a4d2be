// A process's parent, read from /proc: the step by which a helper process is
// traced to the application that started it. Keeps no state; any thread.
#pragma once

#include <sys/types.h>

#include <optional>

namespace sidecar {

// The parent of `pid` as /proc/<pid>/stat gives it; none when the process
// does not exist (or is not visible to us) or the file does not parse. The
// parent of the first process is 0.
std::optional<pid_t> parent_process(pid_t pid);

}  // namespace sidecar
