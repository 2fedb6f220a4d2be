// CompactJson: one JSON value held as the compact text the writer would give
// for it (json_writer.h), in one buffer, so that a request's id can be kept
// and echoed without a tree of values: a few bytes an element instead of a
// JsonValue each.
//
// The JSON reader builds it (JsonReader::read_compact) in reading order.
// Objects must come out with their keys in ascending byte order and each
// key once, the last value winning: an object whose members arrive in that
// order, as most do, costs nothing more; a small one that does not is
// rearranged in place when it closes; a large one keeps its text as read
// and an index of its members in key order, which write_to follows. The
// text therefore never holds more than the value's written form, and the
// index at most eight bytes a member of a large unsorted object.
//
// Kept from value to value (clear keeps the buffers), so that a warm reader
// allocates nothing for small values. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

namespace sidecar {

class CompactJson {
public:
    // Empties the value and keeps the buffers.
    void clear();
    // Empties the value and lets go of buffers that grew beyond
    // KEPT_CAPACITY for a huge value.
    void trim();

    // Appends the value's compact form to out: the same bytes as
    // write_json of the value read as a tree.
    void write_to(std::string& out) const;
    // The value's compact form.
    std::string to_string() const;
    // At least the length of the compact form.
    std::size_t size_bound() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    // Building, in reading order (for the reader). Scalars and strings are
    // appended to text() in their written form; arrays by their brackets
    // and commas.
    std::string& text() { return text_; }
    void append_scalar(const JsonValue& scalar);

    // An object: open_object before its first member, member_key for each
    // member (writes the separator, the key and the colon; the member's
    // value follows in text()), close_object after its last.
    void open_object();
    void member_key(std::string_view key);
    void close_object();

    static constexpr std::size_t KEPT_CAPACITY = 1 << 20;
    // Unsorted objects whose text is at most this long are rearranged in
    // place; longer ones get an index.
    static constexpr std::size_t REARRANGED_IN_PLACE = 4096;

private:
    struct OpenObject {
        std::size_t open;      // offset of the '{'
        std::size_t last_key;  // offset of the latest key's opening quote
        std::size_t members;
        bool sorted;  // every key so far above the one before it
    };
    // A member of an indexed object: its text, from its key to the end of
    // its value, relative to the object's '{'.
    struct Member {
        std::uint32_t start;
        std::uint32_t length;
    };
    struct IndexedObject {
        std::size_t open;   // offset of the '{'
        std::size_t close;  // offset of the '}'
        std::size_t first_member;
        std::size_t member_count;
        bool wide;  // members in wide_members_ (the object is 4 GiB or more)
    };
    struct WideMember {
        std::size_t start;
        std::size_t length;
    };

    template <class M>
    void collect_members(std::size_t open, std::size_t close, std::vector<M>& members) const;
    template <class M>
    std::size_t sort_members(std::size_t open, M* members, std::size_t count) const;
    void rearrange_in_place(std::size_t open);
    void index_members(std::size_t open, std::size_t count);
    void write_range(std::string& out, std::size_t begin, std::size_t end) const;
    template <class M>
    void write_members(std::string& out, std::size_t open, const M* members, std::size_t count) const;

    std::string text_;
    std::vector<OpenObject> open_objects_;
    std::vector<IndexedObject> indexed_;  // by ascending open
    std::vector<Member> members_;
    std::vector<WideMember> wide_members_;
    std::vector<Member> scratch_members_;
    std::string scratch_text_;
};

// Orders two strings in their written form (opening quotes at a and b) by
// the bytes they stand for: negative, zero or positive.
int compare_written_strings(const char* a, const char* b);

}  // namespace sidecar
