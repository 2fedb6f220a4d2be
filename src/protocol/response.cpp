#include "protocol/response.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "protocol/json_writer.h"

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

namespace {

// The id's part of a response, ahead of what follows it.
void append_id(std::string& line, const CompactJson* id) {
    if (id == nullptr) {
        line += "null";
    } else {
        id->write_to(line);
    }
}

std::size_t id_size_bound(const CompactJson* id) {
    return id == nullptr ? 4 : id->size_bound();
}

// Room for the whole line at once, so that a huge id is copied into it once.
void reserve_for(std::string& line, std::size_t size) {
    constexpr std::size_t ENVELOPE = 160;  // more than the longest envelope holds besides its parts
    const std::size_t needed = line.size() + size + ENVELOPE;
    if (needed > line.capacity()) line.reserve(needed);
}

}  // namespace

void append_ok_response(std::string& line, const CompactJson* id, std::string_view result_text) {
    reserve_for(line, id_size_bound(id) + result_text.size());
    line += "{\"id\":";
    append_id(line, id);
    line += ",\"ok\":true,\"result\":";
    line += result_text;
    line += '}';
}

void append_ok_response(std::string& line, const CompactJson* id, const JsonValue& result) {
    reserve_for(line, id_size_bound(id));
    line += "{\"id\":";
    append_id(line, id);
    line += ",\"ok\":true,\"result\":";
    write_json(line, result);
    line += '}';
}

void append_error_response(std::string& line, const CompactJson* id, std::string_view code,
                           std::initializer_list<std::string_view> message) {
    std::size_t size = id_size_bound(id) + code.size();
    for (std::string_view piece : message) size += piece.size();
    reserve_for(line, size);
    line += "{\"error\":{\"code\":";
    write_json_string(line, code);
    line += ",\"message\":\"";
    for (std::string_view piece : message) write_json_string_body(line, piece);
    line += "\"},\"id\":";
    append_id(line, id);
    line += ",\"ok\":false}";
}

}  // namespace sidecar

namespace sidecar {

void append_unknown_method_response(std::string& line, const CompactJson& id, std::string_view method) {
    reserve_for(line, id.size_bound() + method.size());
    line += R"({"error":{"code":"bad_request","message":"Unknown method )";
    write_json_string_body(line, method);
    line += R"("},"id":)";
    id.write_to(line);
    line += R"(,"ok":false})";
}

void append_not_a_request_response(std::string& line, std::string_view failure, std::size_t column) {
    reserve_for(line, failure.size());
    line += R"({"error":{"code":"bad_request","message":"Not a request: )";
    write_json_string_body(line, failure);
    line += " at line 1 column ";
    char digits[24];
    line.append(digits, std::to_chars(digits, digits + sizeof digits, column).ptr);
    line += R"("},"id":null,"ok":false})";
}

}  // namespace sidecar
