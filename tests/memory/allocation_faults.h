// Allocation faults on demand, for tests: this test program replaces the
// global operator new, and a thread can arm it to make some of its own
// allocations fail with std::bad_alloc, as when memory runs out. Other
// threads allocate as usual.
//
// Threads: an AllocationFaults arms the thread that made it, until it is
// destroyed on that thread.
#pragma once

#include <cstddef>

namespace sidecar::test_support {

class AllocationFaults {
public:
    // The n-th allocation on this thread from now on (counting from 1)
    // fails; every other one succeeds.
    static AllocationFaults fail_only(std::size_t n);

    // An allocation on this thread fails when the bytes allocated on it from
    // now on, less those freed on it, would pass limit.
    static AllocationFaults limit_to(std::size_t limit);

    AllocationFaults(const AllocationFaults&) = delete;
    AllocationFaults& operator=(const AllocationFaults&) = delete;
    ~AllocationFaults();

    // Allocations tried on this thread since it was armed, failed ones too.
    std::size_t allocations() const;
    // How many of them failed.
    std::size_t failures() const;

private:
    AllocationFaults() = default;
};

}  // namespace sidecar::test_support
