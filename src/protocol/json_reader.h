// JsonReader: a recursive-descent JSON reader over one line of text.
//
// It exposes the reader's primitives as well as whole values, because the
// request decoder drives it member by member. Every failure is recorded
// once, as a text and a column (bytes from the start of the line, 1-based),
// and every operation after a failure is refused. The column is the number
// of bytes consumed when the failure was found, plus one when the failure
// concerns a byte that was looked at but not consumed, and never exceeds the
// length of the input.
//
// Nesting is limited to MAX_DEPTH levels, so the call stack stays bounded
// whatever the input. A reader is reset for each line and keeps its buffers
// from line to line. Not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/compact_json.h"
#include "protocol/json_failure.h"
#include "protocol/json_value.h"

namespace sidecar {

// A failure: its kind, its whole text and its column. Kept in the reader
// and refilled on each failure, so that a reused reader does not allocate
// for it.
struct JsonError {
    JsonFailure kind = JsonFailure::record;
    std::string text;
    std::size_t column = 0;
};

class JsonReader {
public:
    static constexpr int MAX_DEPTH = 127;

    JsonReader() = default;
    explicit JsonReader(std::string_view input) : input_(input) {}

    // Starts over on another text, keeping the buffers.
    void reset(std::string_view input);
    // Lets go of buffers that a huge text made large.
    void trim();

    // Skips JSON white space (space, tab, line feed, carriage return) and
    // returns the next byte without consuming it; nullopt at the end.
    std::optional<unsigned char> skip_whitespace() {
        // Most values follow their separator at once.
        if (index_ < input_.size()) {
            const auto c = static_cast<unsigned char>(input_[index_]);
            if (c > ' ') return c;
        }
        return skip_whitespace_slow();
    }
    void eat() { ++index_; }
    std::size_t consumed() const { return index_; }

    // Reads one value of any kind.
    bool read_value(JsonValue& out);
    // Reads one value of any kind, with every check of read_value, and
    // keeps nothing of it: no strings, arrays or objects are built.
    bool skip_value();
    // Skips, at offset `at`, a value of the plain kind hosts write (strings
    // without escapes, short integers, literals, arrays and objects of
    // them), moving `at` past it. False for anything else. When a plain
    // value nests too deep, the reader has failed with the recursion limit
    // where a full reading fails (all before it is plain, so it finds
    // nothing earlier); otherwise it must be reset before it is used again.
    bool skip_plain(std::size_t& at) {
        index_ = at;
        const Plain plain = skip_plain_value();
        if (plain == Plain::too_deep) fail_at_peek(JsonFailure::recursion_limit);
        if (plain != Plain::skipped) return false;
        at = index_;
        return true;
    }
    // Reads one value of any kind, with every check of read_value, into its
    // compact written form (out is cleared first).
    bool read_compact(CompactJson& out);

    // Inside an array or object whose opening bracket has been consumed: the
    // separator before the next element or member (none before the first),
    // or the closing bracket, which is left for the caller to consume.
    enum class Next { item, end, failed };
    Next next_element(bool first);
    // For an object, item also means that the member's key has been read;
    // key_start() is then the offset of its opening quote.
    Next next_member(bool first, std::string& key);
    // The same, with the key seen in place in the text when it has no
    // escapes, else decoded into storage.
    Next next_member(bool first, std::string_view& key, std::string& storage);
    std::size_t key_start() const { return key_start_; }
    // Reads the rest of a string whose opening quote has been consumed.
    bool read_string_body(std::string& out);
    // After a key: white space, then the colon.
    bool read_colon();

    // Records the failure "invalid type: <what was found>, expected
    // <expected>" for the value that starts at the next byte. The value is
    // read to describe it; a syntax failure inside it wins.
    void fail_invalid_type(std::string_view expected);

    // Failure at the consumed position, or at the byte looked at.
    void fail(JsonFailure kind);
    void fail_at_peek(JsonFailure kind);
    // A failure of the caller's record (missing or duplicate field, wrong
    // length), of kind JsonFailure::record with the text of the pieces
    // given, placed later at the position where the enclosing value's
    // reading stopped (place_failure).
    void fail_unplaced(std::string_view text, std::string_view detail = {}, std::string_view rest = {});
    void place_failure();

    // Counts one more level of nesting before an array or object is opened.
    bool enter_nested();
    void leave_nested() { ++remaining_depth_; }

    bool failed() const { return failed_; }
    const JsonError& error() const { return error_; }

private:
    std::optional<unsigned char> skip_whitespace_slow();
    Next before_key(bool first);
    std::optional<unsigned char> peek() const;
    std::optional<unsigned char> next();

    bool read_array(JsonValue& out);
    bool read_object(JsonValue& out);
    bool skip_any();
    // skipped: index_ is past the value; too_deep: index_ is at the bracket
    // one level past the limit; other: not of the plain kind.
    enum class Plain { skipped, too_deep, other };
    Plain skip_plain_value();
    bool read_compact_value(CompactJson& out);
    bool read_literal(std::string_view rest);
    template <class Sink>
    bool scan_string_body(Sink& sink);
    bool skip_string_body();
    // The rest of a string, appended to out in its written form.
    bool write_string_body(std::string& out);
    // An escape after its backslash: the bytes it stands for (up to 4).
    bool read_escape(char* bytes, std::size_t& length);
    bool read_unicode_escape(char* bytes, std::size_t& length);
    bool read_hex4(unsigned& out);
    bool read_number(bool positive, JsonValue& out);
    bool read_long_integer(std::size_t start, JsonValue& out);
    bool read_fraction(std::size_t start, bool nonzero, JsonValue& out);
    bool read_exponent(std::size_t start, bool nonzero, JsonValue& out);
    bool number_to_double(std::size_t start, JsonValue& out);

    std::string_view input_;
    std::size_t index_ = 0;
    int remaining_depth_ = MAX_DEPTH + 1;
    JsonError error_;
    bool failed_ = false;
    bool error_placed_ = false;
    std::size_t key_start_ = 0;
    std::string scratch_key_;
};

}  // namespace sidecar
