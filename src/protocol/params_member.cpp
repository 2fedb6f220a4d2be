#include "protocol/params_member.h"

#include <string>

#include "protocol/json_reader.h"

namespace sidecar {

std::optional<std::string_view> find_member(std::string_view params, std::string_view key) {
    JsonReader reader(params);
    if (reader.skip_whitespace() != '{') return std::nullopt;
    reader.enter_nested();
    reader.eat();
    std::optional<std::string_view> found;
    std::string key_storage;  // only for a key with escapes
    for (bool first = true;; first = false) {
        std::string_view member;
        // Checked text: the members end at the closing brace, never fail.
        if (reader.next_member(first, member, key_storage) != JsonReader::Next::item) break;
        reader.read_colon();
        reader.skip_whitespace();
        const std::size_t start = reader.consumed();
        reader.skip_value();
        if (member == key) found = params.substr(start, reader.consumed() - start);
    }
    return found;
}

}  // namespace sidecar
