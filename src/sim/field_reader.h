// Typed reading of the simulator's located JSON: objects with a fixed set of
// keys (any other key is refused, so that a misspelt one cannot silently do
// nothing) and the few kinds of value that scenarios and commands are made
// of. A failed reading returns a default and goes on; of all failures, the
// one earliest in the text is kept, with the position of the value or key
// at fault, so that the message names the first thing wrong in the file.
// Not thread-safe; one Reading per text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/located_json.h"

namespace sidecar::sim {

class Reading {
public:
    void fail(std::size_t offset, std::string text);
    bool failed() const { return error_.has_value(); }
    const std::optional<SimError>& error() const { return error_; }
    // How many failures were recorded, kept or not: a part of the text read
    // well when the count did not move while it was read.
    std::size_t failures() const { return failures_; }

private:
    std::optional<SimError> error_;
    std::size_t failures_ = 0;
};

// The members of one object, taken by key. what names the object in
// messages ("a device", "the command update_window").
class ObjectFields {
public:
    ObjectFields(Reading& reading, const LocatedValue& value, std::string what);

    // The member's value, or null when the object has no such key. Either
    // way the key counts as known.
    const LocatedValue* take(std::string_view key);
    // The same, but the key must be there.
    const LocatedValue* require(std::string_view key);
    // Refuses the first member whose key was never taken, naming the keys
    // that were.
    void finish();

    // "\"key\" of <what>", for messages about one member.
    std::string label(std::string_view key) const;
    const LocatedValue& value() const { return value_; }
    Reading& reading() { return reading_; }

private:
    Reading& reading_;
    const LocatedValue& value_;
    std::string what_;
    std::vector<std::string> known_;
};

// "<label>: expected <expected>, found <the value>" at the value.
void fail_expected(Reading& reading, const LocatedValue& value, std::string_view label,
                   std::string_view expected);

bool read_bool(Reading& reading, const LocatedValue& value, std::string_view label);
std::string read_string(Reading& reading, const LocatedValue& value, std::string_view label);
std::uint32_t read_u32(Reading& reading, const LocatedValue& value, std::string_view label);
std::int32_t read_i32(Reading& reading, const LocatedValue& value, std::string_view label);
// A whole number from min to max.
std::int64_t read_integer(Reading& reading, const LocatedValue& value, std::string_view label,
                          std::int64_t min, std::int64_t max);
// A 32-bit flag as the audio system keeps it: true (1), false (0) or a
// whole number from 0 to 4294967295.
std::uint32_t read_flag(Reading& reading, const LocatedValue& value, std::string_view label);
// A four-character code such as "dev#", or its value as a whole number.
std::uint32_t read_code(Reading& reading, const LocatedValue& value, std::string_view label);
// A status: a four-character code such as "who?" or a 32-bit signed number.
std::int32_t read_status(Reading& reading, const LocatedValue& value, std::string_view label);
// A pid written as an object key: a decimal 32-bit signed number.
std::int32_t read_pid_key(Reading& reading, const LocatedMember& member, std::string_view what);
// The members of an array.
const std::vector<LocatedValue>& read_array(Reading& reading, const LocatedValue& value,
                                            std::string_view label);

}  // namespace sidecar::sim
