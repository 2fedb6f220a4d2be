#include "sim/field_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "protocol/json_writer.h"

namespace sidecar::sim {

namespace {

std::string quoted(std::string_view text) {
    std::string out;
    write_json_string(out, text);
    return out;
}

std::optional<std::int64_t> integer_of(const LocatedValue& value) {
    if (value.kind != LocatedValue::Kind::scalar) return std::nullopt;
    if (const auto* u = value.scalar.get_if<std::uint64_t>()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(*u);
    }
    if (const auto* i = value.scalar.get_if<std::int64_t>()) return *i;
    return std::nullopt;
}

bool is_code_text(std::string_view text) {
    return text.size() == 4 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::uint32_t code_value(std::string_view text) {
    std::uint32_t code = 0;
    for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
}

}  // namespace

void Reading::fail(std::size_t offset, std::string text) {
    ++failures_;
    if (!error_ || offset < error_->offset) error_ = SimError{offset, std::move(text)};
}

ObjectFields::ObjectFields(Reading& reading, const LocatedValue& value, std::string what)
    : reading_(reading), value_(value), what_(std::move(what)) {
    if (value.kind != LocatedValue::Kind::object) {
        reading.fail(value.offset, what_ + " must be an object, found " + describe_value(value));
    }
}

const LocatedValue* ObjectFields::take(std::string_view key) {
    known_.emplace_back(key);
    for (const LocatedMember& member : value_.members) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

const LocatedValue* ObjectFields::require(std::string_view key) {
    const LocatedValue* found = take(key);
    if (found == nullptr && value_.kind == LocatedValue::Kind::object) {
        reading_.fail(value_.offset, what_ + " needs the key " + quoted(key));
    }
    return found;
}

void ObjectFields::finish() {
    for (const LocatedMember& member : value_.members) {
        if (std::find(known_.begin(), known_.end(), member.key) != known_.end()) continue;
        std::vector<std::string> keys = known_;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::string text = "unknown key " + quoted(member.key) + " in " + what_;
        if (keys.empty()) {
            text += ", which takes no keys";
        } else {
            text += "; its keys are ";
            for (std::size_t i = 0; i < keys.size(); ++i) text += (i > 0 ? ", " : "") + keys[i];
        }
        reading_.fail(member.key_offset, std::move(text));
        return;
    }
}

std::string ObjectFields::label(std::string_view key) const {
    return quoted(key) + " of " + what_;
}

void fail_expected(Reading& reading, const LocatedValue& value, std::string_view label,
                   std::string_view expected) {
    reading.fail(value.offset, std::string(label) + ": expected " + std::string(expected) + ", found " +
                                   describe_value(value));
}

bool read_bool(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* b = value.scalar.get_if<bool>()) return *b;
    }
    fail_expected(reading, value, label, "true or false");
    return false;
}

std::string read_string(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* s = value.scalar.get_if<std::string>()) return *s;
    }
    fail_expected(reading, value, label, "a string");
    return {};
}

std::int64_t read_integer(Reading& reading, const LocatedValue& value, std::string_view label,
                          std::int64_t min, std::int64_t max) {
    const auto integer = integer_of(value);
    if (integer && *integer >= min && *integer <= max) return *integer;
    fail_expected(reading, value, label,
                  "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return 0;
}

std::uint32_t read_u32(Reading& reading, const LocatedValue& value, std::string_view label) {
    return static_cast<std::uint32_t>(
        read_integer(reading, value, label, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t read_i32(Reading& reading, const LocatedValue& value, std::string_view label) {
    return static_cast<std::int32_t>(read_integer(reading, value, label,
                                                  std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t read_flag(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* b = value.scalar.get_if<bool>()) return *b ? 1 : 0;
    }
    const auto integer = integer_of(value);
    if (integer && *integer >= 0 && *integer <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*integer);
    }
    fail_expected(reading, value, label, "true, false or a whole number from 0 to 4294967295");
    return 0;
}

std::uint32_t read_code(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* s = value.scalar.get_if<std::string>(); s && is_code_text(*s)) return code_value(*s);
    }
    const auto integer = integer_of(value);
    if (integer && *integer >= 0 && *integer <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*integer);
    }
    fail_expected(reading, value, label,
                  "four ASCII characters such as \"dev#\", or a whole number from 0 to 4294967295");
    return 0;
}

std::int32_t read_status(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* s = value.scalar.get_if<std::string>(); s && is_code_text(*s)) {
            return static_cast<std::int32_t>(code_value(*s));
        }
    }
    const auto integer = integer_of(value);
    if (integer && *integer >= std::numeric_limits<std::int32_t>::min() &&
        *integer <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(*integer);
    }
    fail_expected(reading, value, label,
                  "four ASCII characters such as \"who?\", or a whole number from -2147483648 to 2147483647");
    return 0;
}

std::int32_t read_pid_key(Reading& reading, const LocatedMember& member, std::string_view what) {
    std::int32_t pid = 0;
    const char* first = member.key.data();
    const char* last = first + member.key.size();
    const auto [end, error] = std::from_chars(first, last, pid);
    // Only the plain decimal form: no sign but a minus, no leading zero.
    if (error == std::errc() && end == last && std::to_string(pid) == member.key) return pid;
    reading.fail(member.key_offset, "the key " + quoted(member.key) + " of " + std::string(what) +
                                        " is not a pid: a whole number from -2147483648 to 2147483647");
    return 0;
}

const std::vector<LocatedValue>& read_array(Reading& reading, const LocatedValue& value,
                                            std::string_view label) {
    if (value.kind != LocatedValue::Kind::array) fail_expected(reading, value, label, "an array");
    return value.elements;
}

}  // namespace sidecar::sim
