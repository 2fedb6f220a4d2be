#include "memory/allocation_faults.h"

#include <stdlib.h>

#include <algorithm>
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

// alignment 0: malloc's own.
void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
    if (should_fail(size)) return nullptr;
    if (size == 0) size = 1;
    void* memory = nullptr;
    if (alignment == 0) {
        memory = std::malloc(size);
    } else if (posix_memalign(&memory, std::max(alignment, sizeof(void*)), size) != 0) {
        memory = nullptr;
    }
    if (memory && faults.armed) faults.held += static_cast<long long>(size_of(memory));
    return memory;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (void* memory = allocate_or_null(size, alignment)) return memory;
    throw std::bad_alloc();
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

// Every form, so that every allocation is counted and can fail.
void* operator new(std::size_t size) {
    return sidecar::test_support::allocate(size, 0);
}
void* operator new[](std::size_t size) {
    return sidecar::test_support::allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return sidecar::test_support::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return sidecar::test_support::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return sidecar::test_support::allocate_or_null(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return sidecar::test_support::allocate_or_null(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return sidecar::test_support::allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return sidecar::test_support::allocate_or_null(size, static_cast<std::size_t>(alignment));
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
void operator delete(void* memory, std::align_val_t) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    sidecar::test_support::release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    sidecar::test_support::release(memory);
}
