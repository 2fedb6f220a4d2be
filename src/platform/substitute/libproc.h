// Our stand-in for the process services the sidecar calls: proc_name over
// the name table of audio_model.h, and the responsibility lookup over the
// table of window_model.h.
#pragma once

#include <cstdint>
#include <sys/types.h>

extern "C" {

int proc_name(int pid, void* buffer, std::uint32_t buffer_size);
pid_t responsibility_get_pid_responsible_for_pid(pid_t pid);

}  // extern "C"
