// The dynamic JSON value that requests are decoded into and messages are
// built from.
//
// Numbers keep three sorts apart: unsigned 64-bit integers, negative 64-bit
// integers and doubles. A negative integer is always below zero; a
// non-negative integer is always stored as unsigned. Doubles are finite by
// construction of the reader; the writer turns anything else into null.
//
// An object holds each key once and keeps its members in ascending byte
// order of their keys, which is the order in which they are written.
// Values are plain data: copyable, movable, no sharing between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sidecar {

class JsonValue;

using JsonArray = std::vector<JsonValue>;

// Members sorted by key bytes; inserting an existing key replaces its value.
class JsonObject {
public:
    using Member = std::pair<std::string, JsonValue>;

    JsonObject() = default;
    JsonObject(std::initializer_list<Member> members);

    // Inserts or replaces.
    void insert(std::string key, JsonValue value);
    const JsonValue* find(std::string_view key) const;

    using const_iterator = std::vector<Member>::const_iterator;
    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;

    // Builds an object from members in any order; for a key given more than
    // once the last member wins. Sorting once keeps large objects linear-ish.
    static JsonObject from_unsorted(std::vector<Member> members);

    friend bool operator==(const JsonObject& a, const JsonObject& b);

private:
    std::vector<Member> members_;
};

class JsonValue {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string,
                                 JsonArray, JsonObject>;

    JsonValue() : storage_(nullptr) {}
    JsonValue(std::nullptr_t) : storage_(nullptr) {}
    JsonValue(bool b) : storage_(b) {}
    JsonValue(double d) : storage_(d) {}
    JsonValue(std::string s) : storage_(std::move(s)) {}
    JsonValue(std::string_view s) : storage_(std::string(s)) {}
    JsonValue(const char* s) : storage_(std::string(s)) {}
    JsonValue(JsonArray a) : storage_(std::move(a)) {}
    JsonValue(JsonObject o) : storage_(std::move(o)) {}

    // Integers of any width: non-negative values become unsigned, negative
    // ones signed, so that equal numbers always have the same sort.
    template <class Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>, int> = 0>
    JsonValue(Int i) {
        if constexpr (std::is_signed_v<Int>) {
            if (i < 0) {
                storage_ = static_cast<std::int64_t>(i);
                return;
            }
        }
        storage_ = static_cast<std::uint64_t>(i);
    }

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&storage_);
    }

    const Storage& storage() const { return storage_; }

    // Structural equality; doubles compare by their bits, so 0.0 and -0.0
    // differ, exactly as their written forms do.
    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    Storage storage_;
};

// Defined here, where JsonValue is complete.
inline std::size_t JsonObject::size() const {
    return members_.size();
}
inline bool JsonObject::empty() const {
    return members_.empty();
}
inline JsonObject::const_iterator JsonObject::begin() const {
    return members_.begin();
}
inline JsonObject::const_iterator JsonObject::end() const {
    return members_.end();
}

}  // namespace sidecar
