#include "platform/linux/pipewire_library.h"

#include <pipewire/pipewire.h>

#include "platform/linux/loaded_library.h"

// Every libpipewire function the product calls.
#define SIDECAR_PIPEWIRE_FUNCTIONS(X) \
    X(pw_init)                        \
    X(pw_log_set)                     \
    X(pw_log_set_level)               \
    X(pw_context_new)                 \
    X(pw_context_destroy)             \
    X(pw_context_connect)             \
    X(pw_core_disconnect)             \
    X(pw_proxy_destroy)               \
    X(pw_thread_loop_new)             \
    X(pw_thread_loop_destroy)         \
    X(pw_thread_loop_start)           \
    X(pw_thread_loop_stop)            \
    X(pw_thread_loop_lock)            \
    X(pw_thread_loop_unlock)          \
    X(pw_thread_loop_signal)          \
    X(pw_thread_loop_get_loop)        \
    X(pw_thread_loop_get_time)        \
    X(pw_thread_loop_timed_wait_full)

namespace sidecar {
namespace {

struct PipeWireFunctions {
#define SIDECAR_DECLARE(name) decltype(&::name) name = nullptr;
    SIDECAR_PIPEWIRE_FUNCTIONS(SIDECAR_DECLARE)
#undef SIDECAR_DECLARE
};

bool resolve(const SharedLibrary& library, PipeWireFunctions& functions) {
    bool complete = true;
#define SIDECAR_RESOLVE(name) complete = library.resolve(functions.name, #name) && complete;
    SIDECAR_PIPEWIRE_FUNCTIONS(SIDECAR_RESOLVE)
#undef SIDECAR_RESOLVE
    return complete;
}

LoadedLibrary<PipeWireFunctions>& library() {
    static LoadedLibrary<PipeWireFunctions> pipewire(PIPEWIRE_SONAME, resolve);
    return pipewire;
}

const PipeWireFunctions& pipewire() {
    return library().functions_loading();
}

}  // namespace

bool pipewire_library_loaded() {
    return library().loaded();
}

}  // namespace sidecar

using sidecar::pipewire;

void pw_init(int* argc, char** argv[]) {
    pipewire().pw_init(argc, argv);
}

void pw_log_set(spa_log* log) {
    pipewire().pw_log_set(log);
}

void pw_log_set_level(spa_log_level level) {
    pipewire().pw_log_set_level(level);
}

pw_context* pw_context_new(pw_loop* main_loop, pw_properties* props, size_t user_data_size) {
    return pipewire().pw_context_new(main_loop, props, user_data_size);
}

void pw_context_destroy(pw_context* context) {
    pipewire().pw_context_destroy(context);
}

pw_core* pw_context_connect(pw_context* context, pw_properties* properties, size_t user_data_size) {
    return pipewire().pw_context_connect(context, properties, user_data_size);
}

int pw_core_disconnect(pw_core* core) {
    return pipewire().pw_core_disconnect(core);
}

void pw_proxy_destroy(pw_proxy* proxy) {
    pipewire().pw_proxy_destroy(proxy);
}

pw_thread_loop* pw_thread_loop_new(const char* name, const spa_dict* props) {
    return pipewire().pw_thread_loop_new(name, props);
}

void pw_thread_loop_destroy(pw_thread_loop* loop) {
    pipewire().pw_thread_loop_destroy(loop);
}

int pw_thread_loop_start(pw_thread_loop* loop) {
    return pipewire().pw_thread_loop_start(loop);
}

void pw_thread_loop_stop(pw_thread_loop* loop) {
    pipewire().pw_thread_loop_stop(loop);
}

void pw_thread_loop_lock(pw_thread_loop* loop) {
    pipewire().pw_thread_loop_lock(loop);
}

void pw_thread_loop_unlock(pw_thread_loop* loop) {
    pipewire().pw_thread_loop_unlock(loop);
}

void pw_thread_loop_signal(pw_thread_loop* loop, bool wait_for_accept) {
    pipewire().pw_thread_loop_signal(loop, wait_for_accept);
}

pw_loop* pw_thread_loop_get_loop(pw_thread_loop* loop) {
    return pipewire().pw_thread_loop_get_loop(loop);
}

int pw_thread_loop_get_time(pw_thread_loop* loop, timespec* abstime, int64_t timeout) {
    return pipewire().pw_thread_loop_get_time(loop, abstime, timeout);
}

int pw_thread_loop_timed_wait_full(pw_thread_loop* loop, timespec* abstime) {
    return pipewire().pw_thread_loop_timed_wait_full(loop, abstime);
}
