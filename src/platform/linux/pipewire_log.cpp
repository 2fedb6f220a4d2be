#include "platform/linux/pipewire_log.h"

#include <cstdarg>

namespace sidecar {

namespace {

void log(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void logv(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void logt(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, ...) {}
void logtv(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, va_list) {}
// A topic keeps no level of its own, so it follows this log's: none.
void topic_init(void*, spa_log_topic*) {}

const spa_log_methods SILENT_METHODS = [] {
    spa_log_methods methods{};
    methods.version = SPA_VERSION_LOG_METHODS;
    methods.log = log;
    methods.logv = logv;
    methods.logt = logt;
    methods.logtv = logtv;
    methods.topic_init = topic_init;
    return methods;
}();

}  // namespace

spa_log* silent_pipewire_log() {
    static spa_log silent = [] {
        spa_log value{};
        value.iface.type = SPA_TYPE_INTERFACE_Log;
        value.iface.version = SPA_VERSION_LOG;
        value.iface.cb.funcs = &SILENT_METHODS;
        value.iface.cb.data = nullptr;
        value.level = SPA_LOG_LEVEL_NONE;
        return value;
    }();
    return &silent;
}

}  // namespace sidecar
