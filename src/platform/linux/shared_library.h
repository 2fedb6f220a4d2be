// A shared library loaded at run time by its soname (dlopen), so that the
// sidecar starts on a system without it and pays for it only once a request
// needs it.
//
// The library is bound whole when it is loaded (RTLD_NOW): one whose own
// dependencies are missing fails to load, instead of failing at a later
// call. It stays mapped after the handle is closed (RTLD_NODELETE): a
// thread that outlives a request (the X lookup's helper, stuck on a server
// that does not answer) may still be running its code when the process
// ends and the handle is let go.
//
// Threads: open and symbol may be called from any thread.
#pragma once

#include <optional>

namespace sidecar {

class SharedLibrary {
public:
    // The library, or none when the loader cannot find or load it.
    static std::optional<SharedLibrary> open(const char* soname);

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    // The address `name` has in this library or in one it loaded; nullptr
    // when neither defines it.
    void* symbol(const char* name) const;

    // Sets `into` to the function or object `name`, as the type the
    // library's header gives it; false when it is not there.
    template <class Pointer>
    bool resolve(Pointer& into, const char* name) const {
        into = reinterpret_cast<Pointer>(symbol(name));
        return into != nullptr;
    }

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}

    void* handle_ = nullptr;
};

}  // namespace sidecar
