// The request loop: reads request lines from input_fd until input ends,
// answers each with exactly one line on output_fd, and stops a running
// watcher before it returns. Runs on the calling thread, which must be the
// only reader of input_fd. Neither descriptor is closed.
#pragma once

namespace sidecar {

void run_request_loop(int input_fd, int output_fd);

}  // namespace sidecar
