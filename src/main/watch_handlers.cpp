#include "main/handlers.h"
#include "protocol/response.h"

namespace sidecar {

// Placeholders until the watcher lands.
JsonValue handle_activity_watch(JsonValue id, const JsonValue&, HandlerContext&) {
    return error_response(std::move(id), ERROR_BAD_REQUEST, "Unknown method activity.watch");
}

JsonValue handle_activity_unwatch(JsonValue id, const JsonValue&, HandlerContext&) {
    return error_response(std::move(id), ERROR_BAD_REQUEST, "Unknown method activity.unwatch");
}

}  // namespace sidecar
