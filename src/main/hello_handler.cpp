#include "main/handlers.h"
#include "protocol/response.h"

namespace sidecar {

// Placeholder until the handshake lands.
JsonValue handle_hello(JsonValue id, const JsonValue&, HandlerContext&) {
    return error_response(std::move(id), ERROR_BAD_REQUEST, "Unknown method hello");
}

}  // namespace sidecar
