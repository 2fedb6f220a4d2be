// Request: one decoded input line, and decode_request, which makes it; and
// RequestDecoder, the request loop's reusable form of the same decoding.
//
// A request is an object {"id":..,"method":"..","params":..} (other keys
// are read and ignored; a key of the request given twice is a failure), or
// the array form [id, method] / [id, method, params]. The failure text is
// what follows "Not a request: " in the reply, position included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/compact_json.h"
#include "protocol/json_reader.h"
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
Expected<Request, std::string> decode_request(std::string_view line,
                                              bool (*reads_params)(std::string_view method));

// Decodes line after line with the same checks and failures as
// decode_request, keeping the id in its compact written form and the params
// as their place in the line, and every buffer from one line to the next,
// so that a warm decoder allocates nothing for small lines. Not
// thread-safe.
class RequestDecoder {
public:
    // False when the line is not a request; error() then says why.
    bool decode(std::string_view line);

    // After a successful decode, until the next one (the params' text is
    // part of the line, which must outlive it).
    const CompactJson& id() const { return id_; }
    std::string_view method() const { return method_; }
    // The params as their checked JSON text (empty when absent).
    std::string_view params_text() const { return params_text_; }

    // After a failed decode: the failure text (error().text) and its column,
    // which make the description "<text> at line 1 column <column>".
    const JsonError& error() const { return reader_.error(); }

    // Lets go of buffers that a huge line made large; the views above end.
    void trim();

private:
    bool decode_plain(std::string_view line);
    bool read_plain_id(std::string_view line, std::size_t& at);

    JsonReader reader_;
    CompactJson id_;
    std::string method_;
    std::string key_;
    std::string_view params_text_;
};

}  // namespace sidecar
