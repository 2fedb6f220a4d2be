#include "protocol/response.h"

#include <string>
#include <utility>
#include <vector>

namespace sidecar {

JsonValue ok_response(JsonValue id, JsonValue result) {
    // Built in key order with one allocation; from_unsorted keeps it as is.
    std::vector<JsonObject::Member> members;
    members.reserve(3);
    members.emplace_back("id", std::move(id));
    members.emplace_back("ok", true);
    members.emplace_back("result", std::move(result));
    return JsonObject::from_unsorted(std::move(members));
}

JsonValue error_response(JsonValue id, std::string_view code, std::string_view message) {
    std::vector<JsonObject::Member> error;
    error.reserve(2);
    error.emplace_back("code", code);
    error.emplace_back("message", message);
    std::vector<JsonObject::Member> members;
    members.reserve(3);
    members.emplace_back("error", JsonObject::from_unsorted(std::move(error)));
    members.emplace_back("id", std::move(id));
    members.emplace_back("ok", false);
    return JsonObject::from_unsorted(std::move(members));
}

}  // namespace sidecar
