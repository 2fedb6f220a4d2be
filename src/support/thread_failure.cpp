#include "support/thread_failure.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sidecar {

void die_of_thread_failure(const std::error_code& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.message().c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

void ensure_threads_can_start() {
    try {
        std::thread([] {}).join();
    } catch (const std::system_error& error) {
        die_of_thread_failure(error.code());
    }
}

}  // namespace sidecar
