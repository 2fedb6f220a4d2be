// The response line the request loop writes for a handler's answer to a
// request with a given id, for the handler tests.
#pragma once

#include <string>

#include "main/handlers.h"
#include "protocol/compact_json.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace sidecar {

inline std::string response_text(const JsonValue& id, const Answer& answer) {
    // The loop holds ids in their compact form, read from the line.
    const std::string id_text = to_json(id);
    JsonReader reader(id_text);
    CompactJson compact;
    reader.read_compact(compact);
    std::string line;
    append_answer(line, &compact, answer);
    return line;
}

}  // namespace sidecar
