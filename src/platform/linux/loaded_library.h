// A library and the entry points of it that the product calls, loaded by
// the first call of `loaded()` that can. One that cannot be loaded now (not
// installed, or no descriptor free to open it) is tried again at the next
// call, so a shortage of descriptors at one request does not take the
// library away for the rest of the session; one that lacks any of the
// entry points counts as missing, for good: it stays mapped
// (RTLD_NODELETE), so loading it again would find the same library. Once
// loaded, it stays, and each entry point is the one looked up then.
//
// Threads: any. `functions()` may be read once `loaded()` has answered
// true on this thread, or on one that started this thread afterwards;
// `functions_loading()` may be called at any time.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/linux/shared_library.h"

namespace sidecar {

template <class Functions>
class LoadedLibrary {
public:
    // Looks every entry point up in the library; false when one is missing.
    using Resolver = bool (*)(const SharedLibrary& library, Functions& functions);

    LoadedLibrary(const char* soname, Resolver resolve) : soname_(soname), resolve_(resolve) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() {
        if (complete_.load(std::memory_order_acquire)) return true;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (complete_.load(std::memory_order_relaxed)) return true;
        if (incomplete_) return false;
        std::optional<SharedLibrary> library = SharedLibrary::open(soname_);
        if (!library) return false;
        if (!resolve_(*library, functions_)) {
            incomplete_ = true;
            return false;
        }
        library_ = std::move(library);
        complete_.store(true, std::memory_order_release);
        return true;
    }

    const Functions& functions() const { return functions_; }

    // The entry points, loading the library first if no call has yet. A
    // call into a library that is not there is a fault of the caller, who
    // asks loaded() first: it stops the process rather than jump to null.
    const Functions& functions_loading() {
        if (!loaded()) {
            std::fprintf(stderr, "sidecar: %s is called but cannot be loaded\n", soname_);
            std::abort();
        }
        return functions_;
    }

private:
    const char* soname_;
    Resolver resolve_;
    std::mutex mutex_;
    std::optional<SharedLibrary> library_;
    Functions functions_;
    bool incomplete_ = false;  // loaded once without every entry point
    std::atomic<bool> complete_{false};
};

}  // namespace sidecar
