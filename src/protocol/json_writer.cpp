#include "protocol/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "protocol/shortest_double.h"
#include "protocol/string_bytes.h"

namespace sidecar {

namespace {

// For each byte, the character that follows the backslash of its short
// escape, 'u' for the \u00xx form, or 0 when the byte is copied unchanged.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}

constexpr std::array<char, 256> ESCAPE = make_escape_table();

template <class Int>
void write_integer(std::string& out, Int value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// Decimal exponents of the first digit that are written positionally.
constexpr int MIN_POSITIONAL_EXPONENT = -5;
constexpr int MAX_POSITIONAL_EXPONENT = 15;

void write_positional(std::string& out, std::string_view digits, int exponent) {
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
        return;
    }
    out += digits.substr(0, integer_digits);
    out += '.';
    out += digits.substr(integer_digits);
}

void write_scientific(std::string& out, std::string_view digits, int exponent) {
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    write_integer(out, exponent < 0 ? -exponent : exponent);
}

void write_array(std::string& out, const JsonArray& array) {
    out += '[';
    bool first = true;
    for (const JsonValue& element : array) {
        if (!first) out += ',';
        first = false;
        write_json(out, element);
    }
    out += ']';
}

void write_object(std::string& out, const JsonObject& object) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, key);
        out += ':';
        write_json(out, value);
    }
    out += '}';
}

}  // namespace

void write_json(std::string& out, const JsonValue& value) {
    std::visit(
        [&out](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<Held, bool>) {
                out += held ? "true" : "false";
            } else if constexpr (std::is_same_v<Held, std::uint64_t> || std::is_same_v<Held, std::int64_t>) {
                write_integer(out, held);
            } else if constexpr (std::is_same_v<Held, double>) {
                write_json_double(out, held);
            } else if constexpr (std::is_same_v<Held, std::string>) {
                write_json_string(out, held);
            } else if constexpr (std::is_same_v<Held, JsonArray>) {
                write_array(out, held);
            } else {
                static_assert(std::is_same_v<Held, JsonObject>);
                write_object(out, held);
            }
        },
        value.storage());
}

std::string to_json(const JsonValue& value) {
    std::string out;
    write_json(out, value);
    return out;
}

void write_json_string(std::string& out, std::string_view text) {
    // Room for the string at once, and an eighth more for what follows it in
    // the line, so that a huge string is copied into the line once rather
    // than again when the line grows past it; growing by at least double
    // keeps many small strings linear with libraries whose reserve is exact.
    const std::size_t needed = out.size() + text.size() + 2;
    if (needed > out.capacity()) out.reserve(std::max(needed + needed / 8, 2 * out.capacity()));
    out += '"';
    write_json_string_body(out, text);
    out += '"';
}

void write_json_string_body(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = next_string_special(data, size, 0);
    if (i == size) {
        out.append(data, size);  // nothing to escape, as in nearly every string
        return;
    }
    std::size_t run_start = 0;
    while (true) {
        // Copy the unescaped run before this byte in one piece.
        out.append(data + run_start, i - run_start);
        if (i == size) break;
        const auto byte = static_cast<unsigned char>(data[i]);
        const char escape = ESCAPE[byte];
        const char short_form[2] = {'\\', escape};
        out.append(short_form, 2);
        if (escape == 'u') {
            const char digits[4] = {'0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
            out.append(digits, 4);
        }
        run_start = ++i;
        i = next_string_special(data, size, i);
    }
}

void write_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    const ShortestDecimal decimal = shortest_decimal(value);
    if (decimal.exponent >= MIN_POSITIONAL_EXPONENT && decimal.exponent <= MAX_POSITIONAL_EXPONENT) {
        write_positional(out, decimal.digit_text(), decimal.exponent);
    } else {
        write_scientific(out, decimal.digit_text(), decimal.exponent);
    }
}

}  // namespace sidecar
