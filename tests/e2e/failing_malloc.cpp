// Preloaded into the sidecar (LD_PRELOAD, glibc only) to make memory run out
// where no address-space limit can aim: the first FAILING_MALLOC_TIMES calls
// of malloc for exactly FAILING_MALLOC_SIZE bytes return null, every other
// call goes to the C library's own.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

std::size_t failing_size = 0;
int failures_left = 0;

// Read once, before main: malloc itself must not ask the environment.
__attribute__((constructor)) void read_settings() {
    const char* size = std::getenv("FAILING_MALLOC_SIZE");
    const char* times = std::getenv("FAILING_MALLOC_TIMES");
    if (size) failing_size = std::strtoull(size, nullptr, 10);
    failures_left = times ? std::atoi(times) : 1;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    if (failing_size != 0 && size == failing_size && failures_left > 0) {
        --failures_left;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
