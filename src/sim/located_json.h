// Reading the simulator's JSON texts (the scenario file, one control
// command) into a tree that remembers where each value and key starts, so
// that a message about any part of it can name its line and column.
//
// The syntax is the JSON reader's (protocol/json_reader.h), which reads
// every scalar; arrays and objects are walked here to record positions and
// to refuse a key given twice. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"
#include "support/expected.h"

namespace sidecar::sim {

// What went wrong and where: offset is the byte offset in the text read.
struct SimError {
    std::size_t offset = 0;
    std::string text;
};

struct LocatedMember;

struct LocatedValue {
    enum class Kind { scalar, array, object };

    Kind kind = Kind::scalar;
    std::size_t offset = 0;              // of the value's first byte
    JsonValue scalar;                    // for Kind::scalar
    std::vector<LocatedValue> elements;  // for Kind::array, in order
    std::vector<LocatedMember> members;  // for Kind::object, in the text's order

    bool is_null() const { return kind == Kind::scalar && scalar.is_null(); }
};

struct LocatedMember {
    std::string key;
    std::size_t key_offset = 0;  // of the key's opening quote
    LocatedValue value;
};

// Reads text as exactly one JSON value, with only white space around it.
// The text must be UTF-8.
Expected<LocatedValue, SimError> read_located_json(std::string_view text);

// The 1-based line and column (in bytes) of a byte offset in text.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
TextPosition text_position(std::string_view text, std::size_t offset);

// How a value reads in a message: null, true, 42, 1.5, "text" (shortened
// when long), an array, an object.
std::string describe_value(const LocatedValue& value);

}  // namespace sidecar::sim
