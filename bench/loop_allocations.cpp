// Counts the heap allocations of the request loop: runs run_request_loop
// in this process with FILE on its input and /dev/null on its output, and
// prints {"allocations":N,"bytes":B} on standard output, every operator new
// of the run counted.
//
// bench/throughput runs it on a file of n lines and on one of 2n lines of
// the same kind; the difference over n is what one line allocates once the
// loop is warm (its buffers grown, the output line reserved).
//
//     loop_allocations FILE

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "main/request_loop.h"

namespace {

std::atomic<unsigned long long> allocations{0};
std::atomic<unsigned long long> allocated_bytes{0};

void* counted_allocation(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_allocation(size);
}
void* operator new[](std::size_t size) {
    return counted_allocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: loop_allocations FILE\n");
        return 2;
    }
    const int input = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || output < 0) {
        std::perror("open");
        return 2;
    }
    const unsigned long long before = allocations.load();
    const unsigned long long bytes_before = allocated_bytes.load();
    sidecar::run_request_loop(input, output);
    std::printf("{\"allocations\":%llu,\"bytes\":%llu}\n", allocations.load() - before,
                allocated_bytes.load() - bytes_before);
    ::close(input);
    ::close(output);
    return 0;
}
