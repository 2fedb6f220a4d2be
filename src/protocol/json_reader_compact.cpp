// JsonReader::read_compact: reading a value into its compact written form.
#include <cstddef>
#include <string>

#include "protocol/json_reader.h"

namespace sidecar {

namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool JsonReader::read_compact(CompactJson& out) {
    out.clear();
    if (!read_compact_value(out)) return false;
    out.finish();
    return true;
}

bool JsonReader::read_compact_value(CompactJson& out) {
    const auto c = skip_whitespace();
    if (!c) {
        fail_at_peek(JsonFailure::eof_value);
        return false;
    }
    switch (*c) {
        case '"': {
            eat();
            std::string& text = out.text();
            text += '"';
            if (!write_string_body(text)) return false;
            text += '"';
            return true;
        }
        case '[': {
            if (!enter_nested()) return false;
            eat();
            out.text() += '[';
            for (bool first = true;; first = false) {
                const Next next = next_element(first);
                if (next == Next::failed) return false;
                if (next == Next::end) break;
                if (!first) out.text() += ',';
                if (!read_compact_value(out)) return false;
            }
            eat();
            leave_nested();
            out.text() += ']';
            return true;
        }
        case '{': {
            if (!enter_nested()) return false;
            eat();
            out.open_object();
            for (bool first = true;; first = false) {
                std::string_view key;
                const Next next = next_member(first, key, scratch_key_);
                if (next == Next::failed) return false;
                if (next == Next::end) break;
                if (!read_colon()) return false;
                out.member_key(key);
                if (!read_compact_value(out)) return false;
            }
            eat();
            leave_nested();
            out.close_object();
            return true;
        }
        default: {
            // A short integer, as most ids are, is written as it is read.
            const std::size_t start = index_;
            std::size_t i = start + (*c == '-' ? 1 : 0);
            const std::size_t digits_start = i;
            while (i < input_.size() && is_digit(static_cast<unsigned char>(input_[i]))) ++i;
            const std::size_t digits = i - digits_start;
            const bool plain =
                digits > 0 && digits <= 18 && (input_[digits_start] != '0' || digits == 1) &&
                (i == input_.size() || (input_[i] != '.' && input_[i] != 'e' && input_[i] != 'E')) &&
                !(*c == '-' && input_[digits_start] == '0');
            if (plain) {
                out.text().append(input_.data() + start, i - start);
                index_ = i;
                return true;
            }
            JsonValue scalar;
            if (!read_value(scalar)) return false;
            out.append_scalar(scalar);
            return true;
        }
    }
}

}  // namespace sidecar
