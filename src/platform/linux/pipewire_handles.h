// Small owners for libpipewire objects, so that each registration and proxy
// this backend makes is released exactly once, in the order PipeWire wants:
// a listener (spa_hook) is removed before its proxy is destroyed, and every
// proxy is destroyed before its core is disconnected.
//
// Threads: while the thread loop runs, every call here must be made with
// its lock held (ThreadLoopLock), or from the loop's own thread inside one
// of its callbacks, where the loop holds it.
#pragma once

#include <pipewire/pipewire.h>

#include <utility>

namespace sidecar {

// Holds a pw_thread_loop's lock for a scope.
class ThreadLoopLock {
public:
    explicit ThreadLoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~ThreadLoopLock() { pw_thread_loop_unlock(loop_); }
    ThreadLoopLock(const ThreadLoopLock&) = delete;
    ThreadLoopLock& operator=(const ThreadLoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

// One listener on a PipeWire object's list. It lives in place (the list
// links to it), so it neither moves nor copies; arm() hands it to a
// pw_*_add_listener call, and it is taken off the list when removed or
// destroyed.
class ListenerHook {
public:
    ListenerHook() = default;
    ListenerHook(const ListenerHook&) = delete;
    ListenerHook& operator=(const ListenerHook&) = delete;
    ~ListenerHook() { remove(); }

    spa_hook* arm() {
        remove();
        hook_ = {};
        armed_ = true;
        return &hook_;
    }
    void remove() {
        if (!armed_) return;
        spa_hook_remove(&hook_);
        armed_ = false;
    }

private:
    spa_hook hook_{};
    bool armed_ = false;
};

// A proxy we bound or got from the core, with the listener on its object's
// events; destruction removes the listener, then destroys the proxy.
class OwnedProxy {
public:
    OwnedProxy() = default;
    explicit OwnedProxy(pw_proxy* proxy) : proxy_(proxy) {}
    OwnedProxy(const OwnedProxy&) = delete;
    OwnedProxy& operator=(const OwnedProxy&) = delete;
    ~OwnedProxy() { reset(); }

    pw_proxy* get() const { return proxy_; }
    // Takes proxy over, releasing any held before.
    void adopt(pw_proxy* proxy) {
        reset();
        proxy_ = proxy;
    }
    ListenerHook& events() { return events_; }

    void reset() {
        events_.remove();
        if (proxy_) pw_proxy_destroy(std::exchange(proxy_, nullptr));
    }

private:
    pw_proxy* proxy_ = nullptr;
    ListenerHook events_;
};

}  // namespace sidecar
