// CFRef: single, scoped ownership of one CoreFoundation reference.
//
// Wrap only what our code created or copied (the Create/Copy rule): the
// wrapper releases it exactly once, when it goes out of scope or is reset.
// Values obtained under the Get rule are borrowed and never wrapped.
#pragma once

#include <utility>

#include "platform/macos/platform.h"

namespace sidecar {

template <class Ref>
class CFRef {
public:
    CFRef() = default;
    explicit CFRef(Ref owned) : ref_(owned) {}
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;
    CFRef(CFRef&& other) noexcept : ref_(other.release()) {}
    CFRef& operator=(CFRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~CFRef() { reset(); }

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

    // Gives up ownership without releasing.
    Ref release() { return std::exchange(ref_, nullptr); }

    // Releases the current reference (if any) and owns `owned` instead.
    void reset(Ref owned = nullptr) {
        if (Ref old = std::exchange(ref_, owned)) CFRelease(old);
    }

private:
    Ref ref_ = nullptr;
};

}  // namespace sidecar
