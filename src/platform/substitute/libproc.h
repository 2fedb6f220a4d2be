// Our stand-in for the process services the sidecar calls: proc_name over
// the name table of audio_model.h, and the responsibility lookup over the
// table of window_model.h.
//
// The responsibility lookup is private to the system, which need not export
// it: the platform header declares it weak, and a caller compares it with
// null before calling it. Here it is an object that does both and that a
// model can take away (WindowModel::responsibility_lookup_exists); calling it
// when it is gone, which on a Mac would crash, stops the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

int proc_name(int pid, void* buffer, std::uint32_t buffer_size);

// The path of the process's executable, NUL-terminated, from the path table
// of audio_model.h (set_executable_paths); its length, or 0 for a pid
// without one, a buffer of fewer than PROC_PIDPATHINFO_SIZE or more than
// PROC_PIDPATHINFO_MAXSIZE bytes (which the system refuses), or a path that
// does not fit.
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);

#define PROC_PIDPATHINFO_SIZE 1024
#define PROC_PIDPATHINFO_MAXSIZE (4 * PROC_PIDPATHINFO_SIZE)

}  // extern "C"

namespace sidecar::substitute {

class WeakResponsibilityLookup {
public:
    pid_t operator()(pid_t pid) const;
    friend bool operator==(const WeakResponsibilityLookup& lookup, std::nullptr_t) {
        return !lookup.exists();
    }

private:
    bool exists() const;
};

}  // namespace sidecar::substitute

extern const sidecar::substitute::WeakResponsibilityLookup responsibility_get_pid_responsible_for_pid;
