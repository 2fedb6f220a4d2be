#include "sim/located_json.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "support/utf8.h"

namespace sidecar::sim {

namespace {

class LocatingReader {
public:
    explicit LocatingReader(std::string_view text) : text_(text), reader_(text) {}

    bool read_document(LocatedValue& out) {
        if (!read(out)) return false;
        if (reader_.skip_whitespace()) {
            own_error_ = SimError{reader_.consumed(), "unexpected text after the end of the value"};
            return false;
        }
        return true;
    }

    SimError error() const {
        if (own_error_) return *own_error_;
        const JsonError& error = reader_.error();
        // An early end is placed after the last byte, on the last line.
        if (is_early_end(error.kind)) return SimError{text_.size(), error.text};
        return SimError{error.column > 0 ? error.column - 1 : 0, error.text};
    }

private:
    bool read(LocatedValue& out) {
        const auto c = reader_.skip_whitespace();
        out.offset = reader_.consumed();
        if (c == '[') return read_array(out);
        if (c == '{') return read_object(out);
        out.kind = LocatedValue::Kind::scalar;
        return reader_.read_value(out.scalar);
    }

    bool read_array(LocatedValue& out) {
        out.kind = LocatedValue::Kind::array;
        if (!reader_.enter_nested()) return false;
        reader_.eat();
        for (bool first = true;; first = false) {
            const JsonReader::Next next = reader_.next_element(first);
            if (next == JsonReader::Next::failed) return false;
            if (next == JsonReader::Next::end) break;
            LocatedValue element;
            if (!read(element)) return false;
            out.elements.push_back(std::move(element));
        }
        reader_.eat();  // the closing bracket
        reader_.leave_nested();
        return true;
    }

    bool read_object(LocatedValue& out) {
        out.kind = LocatedValue::Kind::object;
        if (!reader_.enter_nested()) return false;
        reader_.eat();
        for (bool first = true;; first = false) {
            LocatedMember member;
            const JsonReader::Next next = reader_.next_member(first, member.key);
            if (next == JsonReader::Next::failed) return false;
            if (next == JsonReader::Next::end) break;
            member.key_offset = reader_.key_start();
            for (const LocatedMember& earlier : out.members) {
                if (earlier.key == member.key) {
                    own_error_ = SimError{member.key_offset, "the key " + to_json(JsonValue(member.key)) +
                                                                 " is given twice in this object"};
                    return false;
                }
            }
            if (!reader_.read_colon()) return false;
            if (!read(member.value)) return false;
            out.members.push_back(std::move(member));
        }
        reader_.eat();  // the closing brace
        reader_.leave_nested();
        return true;
    }

    std::string_view text_;
    JsonReader reader_;
    std::optional<SimError> own_error_;
};

}  // namespace

Expected<LocatedValue, SimError> read_located_json(std::string_view text) {
    if (const std::size_t bad = first_invalid_utf8(text); bad < text.size()) {
        return unexpected(SimError{bad, "the text is not valid UTF-8"});
    }
    LocatingReader reader(text);
    LocatedValue value;
    if (!reader.read_document(value)) return unexpected(reader.error());
    return value;
}

TextPosition text_position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    TextPosition position;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++position.line;
            line_start = i + 1;
        }
    }
    position.column = offset - line_start + 1;
    return position;
}

std::string describe_value(const LocatedValue& value) {
    constexpr std::size_t LONGEST = 40;
    switch (value.kind) {
        case LocatedValue::Kind::array:
            return "an array";
        case LocatedValue::Kind::object:
            return "an object";
        case LocatedValue::Kind::scalar:
            break;
    }
    std::string text = to_json(value.scalar);
    if (text.size() > LONGEST) {
        std::size_t cut = LONGEST;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "...";
    }
    return text;
}

}  // namespace sidecar::sim
