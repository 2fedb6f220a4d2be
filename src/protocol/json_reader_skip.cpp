// JsonReader::skip_value: checking a value with every rule of a full read
// and keeping nothing of it.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/string_bytes.h"

namespace sidecar {

namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How many opening brackets stand in a row from p (which is one), counted
// up to `limit`: eight bytes are looked at a time, as deep nesting has
// them by the hundred.
std::size_t open_bracket_run(const char* p, const char* end, std::size_t limit) {
    const std::size_t available = std::min(static_cast<std::size_t>(end - p), limit);
    // Most arrays hold no array first.
    if (available < 2 || p[1] != '[') return 1;
    std::size_t run = 2;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t BRACKETS = 0x0101010101010101ULL * '[';
        for (; run + 8 <= available; run += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + run, 8);
            const std::uint64_t others = word ^ BRACKETS;
            if (others != 0) return run + static_cast<std::size_t>(std::countr_zero(others)) / 8;
        }
    }
    while (run < available && p[run] == '[') ++run;
    return run;
}

}  // namespace

bool JsonReader::skip_value() {
    skip_whitespace();
    const std::size_t start = index_;
    if (skip_plain_value() == Plain::skipped) return true;
    // skip_any is the reference the one-pass paths are checked against, so
    // it reads a value nested too deep again with its own checks.
    index_ = start;
    return skip_any();
}

// Skips, in one pass and with no failure to place, a well-formed value of
// the plain kind hosts write: strings without escapes, integers, literals,
// arrays and objects of them. Anything else (an escape, a fraction or
// exponent, a malformed byte) leaves everything as it was and returns
// other, for skip_any to read with its exact checks and failures. A plain
// value that nests too deep is too_deep, with index_ at the bracket where
// skip_any would fail, since all before it is plain and valid.
JsonReader::Plain JsonReader::skip_plain_value() {
    const char* const begin = input_.data();
    const char* const end = begin + input_.size();
    const char* p = begin + index_;
    bool is_object[MAX_DEPTH + 1];
    int open = 0;
    int depth_left = remaining_depth_;
    const auto skip_space = [&] {
        while (p < end && static_cast<unsigned char>(*p) <= ' ' && is_json_space(*p)) ++p;
    };
    // Past a string's opening quote: to just after its closing quote.
    const auto skip_plain_string = [&] {
        const std::size_t at = next_string_special(begin, input_.size(), static_cast<std::size_t>(p - begin));
        if (at == input_.size() || begin[at] != '"') return false;
        p = begin + at + 1;
        return true;
    };
    // An object's key, its colon and the white space after it.
    const auto skip_key = [&] {
        skip_space();
        if (p == end || *p != '"') return false;
        ++p;
        if (!skip_plain_string()) return false;
        skip_space();
        if (p == end || *p != ':') return false;
        ++p;
        return true;
    };
    for (;;) {
        // A value is due.
        skip_space();
        if (p == end) return Plain::other;
        const char c = *p;
        if (c == '"') {
            ++p;
            if (!skip_plain_string()) return Plain::other;
        } else if (c == '[' || c == '{') {
            // A run of opening brackets, as deep nesting is, opened at once;
            // the one past the limit is where a full reading fails.
            const std::size_t run =
                c == '[' ? open_bracket_run(p, end, static_cast<std::size_t>(depth_left)) : 1;
            if (run >= static_cast<std::size_t>(depth_left)) {
                index_ = static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(depth_left) - 1;
                return Plain::too_deep;
            }
            depth_left -= static_cast<int>(run);
            std::fill_n(is_object + open, run, c == '{');
            open += static_cast<int>(run);
            p += run;
            skip_space();
            if (p < end && *p == (c == '{' ? '}' : ']')) {
                ++p;
                --open;
                ++depth_left;
            } else {
                if (c == '{' && !skip_key()) return Plain::other;
                continue;
            }
        } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
            const char* digits = c == '-' ? p + 1 : p;
            const char* q = digits;
            while (q < end && is_digit(static_cast<unsigned char>(*q))) ++q;
            // Integers of up to 18 digits only: no float to convert.
            if (q == digits || q - digits > 18 || (*digits == '0' && q - digits > 1)) return Plain::other;
            if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return Plain::other;
            p = q;
        } else {
            std::string_view word;
            if (c == 't') word = "true";
            if (c == 'f') word = "false";
            if (c == 'n') word = "null";
            if (word.empty() || static_cast<std::size_t>(end - p) < word.size() ||
                std::string_view(p, word.size()) != word) {
                return Plain::other;
            }
            p += word.size();
        }
        // After a value: close what ends here, up to the next value due.
        for (;;) {
            if (open == 0) {
                index_ = static_cast<std::size_t>(p - begin);
                return Plain::skipped;
            }
            skip_space();
            if (p == end) return Plain::other;
            const bool in_object = is_object[open - 1];
            if (*p == ',') {
                ++p;
                if (in_object) {
                    if (!skip_key()) return Plain::other;
                } else {
                    skip_space();
                    if (p < end && *p == ']') return Plain::other;
                }
                break;
            }
            if (*p != (in_object ? '}' : ']')) return Plain::other;
            ++p;
            --open;
            ++depth_left;
        }
    }
}

// skip_value past its white space: the same checks and failures as
// read_value, and nothing kept. Iterative, with the open arrays and objects
// on a small stack of its own, so that deep nesting costs a few
// instructions a level.
bool JsonReader::skip_any() {
    bool is_object[MAX_DEPTH + 1];  // the containers opened here, innermost last
    int open = 0;
    for (;;) {
        // A value is due.
        const auto c = skip_whitespace();
        if (!c) {
            fail_at_peek(JsonFailure::eof_value);
            return false;
        }
        if (*c == '[') {
            // A run of opening brackets, as deep nesting is, opened at once;
            // the one past the limit fails where it stands.
            std::size_t run = 1;
            while (index_ + run < input_.size() && input_[index_ + run] == '[') ++run;
            if (run >= static_cast<std::size_t>(remaining_depth_)) {
                index_ += static_cast<std::size_t>(remaining_depth_) - 1;
                remaining_depth_ = 1;
                enter_nested();
                return false;
            }
            remaining_depth_ -= static_cast<int>(run);
            std::fill_n(is_object + open, run, false);
            open += static_cast<int>(run);
            index_ += run;
            const Next next = next_element(true);
            if (next == Next::failed) return false;
            if (next == Next::item) continue;
            eat();
            leave_nested();
            --open;
        } else if (*c == '{') {
            if (!enter_nested()) return false;
            eat();
            is_object[open++] = true;
            std::string_view key;
            const Next next = next_member(true, key, scratch_key_);
            if (next == Next::failed) return false;
            if (next == Next::item) {
                if (!read_colon()) return false;
                continue;
            }
            eat();
            leave_nested();
            --open;
        } else if (*c == '"') {
            eat();
            if (!skip_string_body()) return false;
        } else {
            // Numbers and literals are small: read them as values.
            JsonValue scalar;
            if (!read_value(scalar)) return false;
        }
        // After a value: close what ends here, up to the next value due.
        for (;;) {
            if (open == 0) return true;
            if (is_object[open - 1]) {
                std::string_view key;
                const Next next = next_member(false, key, scratch_key_);
                if (next == Next::failed) return false;
                if (next == Next::item) {
                    if (!read_colon()) return false;
                    break;
                }
            } else {
                const Next next = next_element(false);
                if (next == Next::failed) return false;
                if (next == Next::item) break;
            }
            eat();  // the closing bracket or brace
            leave_nested();
            --open;
        }
    }
}

}  // namespace sidecar
