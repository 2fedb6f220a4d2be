#include "memory/allocation_faults.h"

#include <cstdlib>
#include <new>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace sidecar::test_support {

namespace {

// Plain values with constant initialisation: reading them allocates nothing.
struct Faults {
    bool armed = false;
    std::size_t fail_at = 0;  // 0: none by count
    std::size_t limit = 0;    // 0: none by size
    std::size_t tried = 0;
    std::size_t failed = 0;
    long long held = 0;  // bytes allocated less bytes freed, while armed
};

thread_local Faults faults;

std::size_t size_of(void* memory) {
#if defined(__APPLE__)
    return malloc_size(memory);
#else
    return malloc_usable_size(memory);
#endif
}

bool should_fail(std::size_t size) {
    if (!faults.armed) return false;
    ++faults.tried;
    const bool by_count = faults.fail_at != 0 && faults.tried == faults.fail_at;
    const bool by_size = faults.limit != 0 &&
                         faults.held + static_cast<long long>(size) > static_cast<long long>(faults.limit);
    if (by_count || by_size) ++faults.failed;
    return by_count || by_size;
}

void* allocate(std::size_t size) {
    if (should_fail(size)) throw std::bad_alloc();
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (!memory) throw std::bad_alloc();
    if (faults.armed) faults.held += static_cast<long long>(size_of(memory));
    return memory;
}

void release(void* memory) noexcept {
    if (!memory) return;
    if (faults.armed) faults.held -= static_cast<long long>(size_of(memory));
    std::free(memory);
}

}  // namespace

AllocationFaults AllocationFaults::fail_only(std::size_t n) {
    faults = Faults{};
    faults.fail_at = n;
    faults.armed = true;
    return AllocationFaults();
}

AllocationFaults AllocationFaults::limit_to(std::size_t limit) {
    faults = Faults{};
    faults.limit = limit;
    faults.armed = true;
    return AllocationFaults();
}

AllocationFaults::~AllocationFaults() {
    faults.armed = false;
}

std::size_t AllocationFaults::allocations() const {
    return faults.tried;
}

std::size_t AllocationFaults::failures() const {
    return faults.failed;
}

}  // namespace sidecar::test_support

void* operator new(std::size_t size) {
    return sidecar::test_support::allocate(size);
}
void* operator new[](std::size_t size) {
    return sidecar::test_support::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return sidecar::test_support::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* memory) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete[](void* memory) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    sidecar::test_support::release(memory);
}
