// The one fatal failure: the system refuses a thread that watching needs
// (the watcher's own, or one the platform's audio library starts for it).
// Any thread; used by the watcher's start and by platforms.
#pragma once

#include <system_error>

namespace sidecar {

// Writes "failed to spawn thread: REASON" on standard error and exits with
// status 101 at once: threads of the audio system may still call in, and
// must not meet the process's static destructors.
[[noreturn]] void die_of_thread_failure(const std::error_code& error);

// Whether the system would start a thread now: one is made and joined.
// Dies of the failure when it is refused. For a library that failed to
// start its own threads without saying why.
void ensure_threads_can_start();

}  // namespace sidecar
