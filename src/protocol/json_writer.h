// The compact JSON text form of every line the sidecar writes.
//
// No white space anywhere; object members in ascending byte order of their
// keys (the order JsonObject keeps); strings with the minimal escapes
// (quote, backslash, \b \t \n \f \r, other bytes below 0x20 as \u00xx in
// lowercase hex, everything else copied unchanged); integers in decimal;
// doubles in their shortest round-trip form (see write_json_double), and
// null where a double is not finite.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json_value.h"

namespace sidecar {

// Appends the compact form of value to out.
void write_json(std::string& out, const JsonValue& value);

// The compact form of value as a new string.
std::string to_json(const JsonValue& value);

// Appends a quoted, escaped JSON string.
void write_json_string(std::string& out, std::string_view text);
// Appends the escaped bytes of a string without the quotes.
void write_json_string_body(std::string& out, std::string_view text);

// Appends a double: 0.0 and -0.0 for zeros; otherwise the shortest decimal
// significand that reads back as the same value, positional when its
// decimal exponent E is in [-5, 15] (always with a fraction part: 1512.0,
// 0.00001), scientific otherwise with an explicit exponent sign (1e+16,
// 1.5e-7, 5e-324). Not finite: null.
void write_json_double(std::string& out, double value);

}  // namespace sidecar
