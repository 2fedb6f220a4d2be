#include "main/handlers.h"
#include "protocol/response.h"

namespace sidecar {

// Placeholder until the window lookup lands.
JsonValue handle_app_window(JsonValue id, const JsonValue&, HandlerContext&) {
    return error_response(std::move(id), ERROR_BAD_REQUEST, "Unknown method app.window");
}

}  // namespace sidecar
