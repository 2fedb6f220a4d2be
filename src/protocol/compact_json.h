// CompactJson: one JSON value held as the compact text the writer would give
// for it (json_writer.h), in one buffer, so that a request's id can be kept
// and echoed without a tree of values: a few bytes an element instead of a
// JsonValue each.
//
// The JSON reader builds it (JsonReader::read_compact) in reading order.
// Objects must come out with their keys in ascending byte order and each
// key once, the last value winning. While an object is open, where each of
// its members starts is noted (four bytes a member), so that nothing is
// ever scanned again to find them: an object whose members arrive in order,
// as most do, then costs nothing more; a small one that does not is
// rearranged in place when it closes; a large one keeps its text as read,
// its members' starts sorted by key, and a mark between its members in
// place of the commas, and write_to follows that index in one walk. Each
// object's members are thus put in order once, by sorting its own keys,
// however deep it lies: the cost is linear in the text plus those sorts.
// The text never holds more than the value's written form, and the index
// four bytes a member of a large unsorted object.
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
    // Member starts are noted as four-byte offsets within their object; an
    // object whose members lie further from its start than span_limit (a
    // smaller one only for tests) notes them in eight.
    explicit CompactJson(std::size_t span_limit = NARROW_SPAN) : span_limit_(span_limit) {}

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
    // After the value's last byte, before it is written.
    void finish();

    static constexpr std::size_t KEPT_CAPACITY = 1 << 20;
    // Unsorted objects whose text is at most this long are rearranged in
    // place; longer ones get an index.
    static constexpr std::size_t REARRANGED_IN_PLACE = 4096;
    static constexpr std::size_t NARROW_SPAN = 0xFFFFFFFF;

private:
    struct OpenObject {
        std::size_t open;         // offset of the '{'
        std::size_t last_key;     // offset of the latest key's opening quote
        std::size_t members;      // so far
        std::size_t first_start;  // of its member starts, in starts_ or wide_starts_
        bool sorted;              // every key so far above the one before it
        bool wide;                // its starts are in wide_starts_
    };
    // A member of an object being rearranged: its text, from its key to the
    // end of its value, relative to the object's '{'.
    struct Member {
        std::uint32_t start;
        std::uint32_t length;
    };
    struct IndexedObject {
        std::size_t open;          // offset of the '{'
        std::size_t close;         // offset of the '}'
        std::size_t first_member;  // in members_ or wide_members_
        std::size_t member_count;
        bool wide;
    };

    template <class Offset>
    void note_start(std::vector<Offset>& starts, std::size_t offset);
    void widen(OpenObject& object);
    template <class Offset>
    std::size_t sort_by_key(std::size_t open, Offset* starts, std::size_t count) const;
    template <class Offset>
    void rearrange_in_place(const OpenObject& object, std::vector<Offset>& starts);
    template <class Offset>
    void index_members(const OpenObject& object, std::vector<Offset>& starts, std::vector<Offset>& index);
    std::size_t member_end(const IndexedObject& object, std::size_t from) const;
    void write_range(std::string& out, std::size_t begin, std::size_t end) const;
    template <class Offset>
    void write_members(std::string& out, const IndexedObject& object, const Offset* members) const;

    std::size_t span_limit_;
    std::string text_;
    std::vector<OpenObject> open_objects_;
    // The member starts of the open objects, innermost last, relative to
    // each one's '{'.
    std::vector<std::uint32_t> starts_;
    std::vector<std::size_t> wide_starts_;
    std::vector<IndexedObject> indexed_;  // by ascending open once finished
    std::vector<std::uint32_t> members_;  // of indexed objects, by key
    std::vector<std::size_t> wide_members_;
    std::vector<Member> scratch_members_;
    std::string scratch_text_;
};

// Orders two strings in their written form (opening quotes at a and b) by
// the bytes they stand for: negative, zero or positive.
int compare_written_strings(const char* a, const char* b);

}  // namespace sidecar
