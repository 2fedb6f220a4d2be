// Request: one decoded input line, and decode_request, which makes it.
//
// A request is an object {"id":..,"method":"..","params":..} (other keys
// are read and ignored; a key of the request given twice is a failure), or
// the array form [id, method] / [id, method, params]. The failure text is
// what follows "Not a request: " in the reply, position included.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json_value.h"
#include "support/expected.h"

namespace sidecar {

struct Request {
    JsonValue id;        // any value; echoed in the response
    std::string method;  // compared byte for byte with the method table
    JsonValue params;    // null when absent
};

// line: one input line without its terminator.
// Failure: e.g. "missing field `method` at line 1 column 8".
Expected<Request, std::string> decode_request(std::string_view line);

// The same, except that params are built only when reads_params says the
// method reads them; for other methods they are checked just the same and
// left null, which saves building values nobody looks at.
Expected<Request, std::string> decode_request(std::string_view line, bool (*reads_params)(std::string_view method));

}  // namespace sidecar
