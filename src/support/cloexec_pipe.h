// A pipe whose two ends are closed in every program this process starts,
// for the tests and tools that start the sidecar as a child.
//
// Linux makes it in one step (pipe2). Apple's libc has no pipe2, so there
// the ends are made first and marked after, which leaves a moment in which
// a child started by another thread could inherit them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace sidecar {

// 0 and fds filled, or -1 with errno set and nothing left open.
inline int make_cloexec_pipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    for (int k = 0; k < 2; ++k) {
        if (::fcntl(fds[k], F_SETFD, FD_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return -1;
        }
    }
    return 0;
#endif
}

}  // namespace sidecar
