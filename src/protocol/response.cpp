#include "protocol/response.h"

#include <string>
#include <utility>

namespace sidecar {

JsonValue ok_response(JsonValue id, JsonValue result) {
    JsonObject response;
    response.insert("id", std::move(id));
    response.insert("ok", true);
    response.insert("result", std::move(result));
    return response;
}

JsonValue error_response(JsonValue id, std::string_view code, std::string_view message) {
    JsonObject error;
    error.insert("code", code);
    error.insert("message", message);
    JsonObject response;
    response.insert("error", std::move(error));
    response.insert("id", std::move(id));
    response.insert("ok", false);
    return response;
}

}  // namespace sidecar
