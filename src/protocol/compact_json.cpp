#include "protocol/compact_json.h"

#include <algorithm>
#include <cstring>

#include "protocol/json_writer.h"

namespace sidecar {

namespace {

int hex_digit(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The next byte a written string stands for, advancing p past its escape;
// -1 at the closing quote, which is not passed.
int next_string_byte(const char*& p) {
    const char c = *p;
    if (c == '"') return -1;
    if (c != '\\') {
        ++p;
        return static_cast<unsigned char>(c);
    }
    const char kind = p[1];
    p += 2;
    switch (kind) {
        case 'b':
            return '\b';
        case 't':
            return '\t';
        case 'n':
            return '\n';
        case 'f':
            return '\f';
        case 'r':
            return '\r';
        case 'u': {
            // The writer escapes only bytes below 0x20 this way: \u00xx.
            const int value = hex_digit(p[2]) * 16 + hex_digit(p[3]);
            p += 4;
            return value;
        }
        default:
            return static_cast<unsigned char>(kind);  // \" and \\ .
    }
}

// Stands between the members of an indexed object in place of their
// commas, so that where a member ends is found without reading it: the
// compact form holds no byte below 0x20 anywhere else (strings escape them).
constexpr char MEMBER_MARK = '\x01';

template <class Vector>
void let_go_if_large(Vector& vector) {
    if (vector.capacity() * sizeof(typename Vector::value_type) > CompactJson::KEPT_CAPACITY)
        Vector().swap(vector);
}

}  // namespace

int compare_written_strings(const char* a, const char* b) {
    ++a;
    ++b;
    while (true) {
        while (*a == *b && *a != '"' && *a != '\\') {
            ++a;
            ++b;
        }
        const int x = next_string_byte(a);
        const int y = next_string_byte(b);
        if (x != y) return x < y ? -1 : 1;
        if (x < 0) return 0;
    }
}

void CompactJson::clear() {
    text_.clear();
    open_objects_.clear();
    starts_.clear();
    wide_starts_.clear();
    indexed_.clear();
    members_.clear();
    wide_members_.clear();
}

void CompactJson::trim() {
    clear();
    if (text_.capacity() > KEPT_CAPACITY) std::string().swap(text_);
    let_go_if_large(open_objects_);
    let_go_if_large(starts_);
    let_go_if_large(wide_starts_);
    let_go_if_large(indexed_);
    let_go_if_large(members_);
    let_go_if_large(wide_members_);
    let_go_if_large(scratch_members_);
    if (scratch_text_.capacity() > KEPT_CAPACITY) std::string().swap(scratch_text_);
}

void CompactJson::append_scalar(const JsonValue& scalar) {
    write_json(text_, scalar);
}

void CompactJson::open_object() {
    open_objects_.push_back(OpenObject{text_.size(), 0, 0, starts_.size(), true, false});
    text_ += '{';
}

template <class Offset>
void CompactJson::note_start(std::vector<Offset>& starts, std::size_t offset) {
    starts.push_back(static_cast<Offset>(offset));
}

// From here on the object's starts may not fit in four bytes: those noted
// so far (the last ones in starts_, as every object inside it has closed)
// move to wide_starts_.
void CompactJson::widen(OpenObject& object) {
    const std::size_t first = wide_starts_.size();
    wide_starts_.insert(wide_starts_.end(), starts_.begin() + static_cast<std::ptrdiff_t>(object.first_start),
                        starts_.end());
    starts_.resize(object.first_start);
    object.first_start = first;
    object.wide = true;
}

void CompactJson::member_key(std::string_view key) {
    OpenObject& object = open_objects_.back();
    if (object.members > 0) text_ += ',';
    const std::size_t at = text_.size();
    write_json_string(text_, key);
    if (object.members > 0 && object.sorted) {
        object.sorted = compare_written_strings(text_.data() + object.last_key, text_.data() + at) < 0;
    }
    object.last_key = at;
    ++object.members;
    text_ += ':';
    const std::size_t start = at - object.open;
    if (!object.wide && start > span_limit_) widen(object);
    if (object.wide) {
        note_start(wide_starts_, start);
    } else {
        note_start(starts_, start);
    }
}

void CompactJson::close_object() {
    const OpenObject object = open_objects_.back();
    open_objects_.pop_back();
    text_ += '}';
    if (object.sorted) {
        if (object.wide) {
            wide_starts_.resize(object.first_start);
        } else {
            starts_.resize(object.first_start);
        }
    } else if (text_.size() - object.open <= REARRANGED_IN_PLACE) {
        if (object.wide) {
            rearrange_in_place(object, wide_starts_);
        } else {
            rearrange_in_place(object, starts_);
        }
    } else if (object.wide) {
        index_members(object, wide_starts_, wide_members_);
    } else {
        index_members(object, starts_, members_);
    }
}

void CompactJson::finish() {
    // Objects were indexed as they closed, inner ones first.
    std::sort(indexed_.begin(), indexed_.end(),
              [](const IndexedObject& a, const IndexedObject& b) { return a.open < b.open; });
}

// Sorts the starts of an object's members by their keys, the earlier of two
// equal keys first, and keeps only the last member of each key. Returns how
// many are kept.
template <class Offset>
std::size_t CompactJson::sort_by_key(std::size_t open, Offset* starts, std::size_t count) const {
    const char* base = text_.data() + open;
    std::sort(starts, starts + count, [base](Offset a, Offset b) {
        const int order = compare_written_strings(base + a, base + b);
        return order < 0 || (order == 0 && a < b);
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 1 < count && compare_written_strings(base + starts[k], base + starts[k + 1]) == 0) {
            continue;  // a later member has the same key
        }
        starts[kept++] = starts[k];
    }
    return kept;
}

// A small object holds no indexed one (each is longer), so its text can move.
template <class Offset>
void CompactJson::rearrange_in_place(const OpenObject& object, std::vector<Offset>& starts) {
    const std::size_t open = object.open;
    const std::size_t length = text_.size() - 1 - open;  // up to the '}'
    Offset* first = starts.data() + object.first_start;
    scratch_members_.clear();
    for (std::size_t k = 0; k < object.members; ++k) {
        const std::size_t end = k + 1 < object.members ? first[k + 1] - 1 : length;
        scratch_members_.push_back(
            Member{static_cast<std::uint32_t>(first[k]), static_cast<std::uint32_t>(end - first[k])});
    }
    starts.resize(object.first_start);
    const char* base = text_.data() + open;
    std::sort(scratch_members_.begin(), scratch_members_.end(), [base](const Member& a, const Member& b) {
        const int order = compare_written_strings(base + a.start, base + b.start);
        return order < 0 || (order == 0 && a.start < b.start);
    });
    scratch_text_.assign(text_, open, std::string::npos);
    text_.resize(open + 1);
    bool any = false;
    for (std::size_t k = 0; k < scratch_members_.size(); ++k) {
        const Member& member = scratch_members_[k];
        if (k + 1 < scratch_members_.size() &&
            compare_written_strings(scratch_text_.data() + member.start,
                                    scratch_text_.data() + scratch_members_[k + 1].start) == 0) {
            continue;  // a later member has the same key
        }
        if (any) text_ += ',';
        any = true;
        text_.append(scratch_text_, member.start, member.length);
    }
    text_ += '}';
}

template <class Offset>
void CompactJson::index_members(const OpenObject& object, std::vector<Offset>& starts,
                                std::vector<Offset>& index) {
    Offset* first = starts.data() + object.first_start;
    for (std::size_t k = 1; k < object.members; ++k) text_[object.open + first[k] - 1] = MEMBER_MARK;
    const std::size_t kept = sort_by_key(object.open, first, object.members);
    IndexedObject indexed{object.open, text_.size() - 1, index.size(), kept, object.wide};
    if (index.empty() && object.first_start == 0) {
        // The outermost object with starts: they become the index as they lie.
        index.swap(starts);
        index.resize(kept);
    } else {
        index.insert(index.end(), first, first + kept);
        starts.resize(object.first_start);
    }
    indexed_.push_back(indexed);
}

void CompactJson::write_to(std::string& out) const {
    if (indexed_.empty()) {
        out += text_;
        return;
    }
    write_range(out, 0, text_.size());
}

std::string CompactJson::to_string() const {
    std::string out;
    write_to(out);
    return out;
}

namespace {

const auto BY_OPEN = [](const auto& object, std::size_t offset) { return object.open < offset; };

}  // namespace

// Where the member of an indexed object that starts at `from` ends: at the
// next mark that is not inside an indexed object nested in it, or at the
// object's '}'. The nested ones are stepped over, not searched, so each
// byte is searched once, for the innermost indexed object around it.
std::size_t CompactJson::member_end(const IndexedObject& object, std::size_t from) const {
    auto nested = std::lower_bound(indexed_.begin(), indexed_.end(), from, BY_OPEN);
    while (true) {
        const bool before_nested = nested != indexed_.end() && nested->open < object.close;
        const std::size_t limit = before_nested ? nested->open : object.close;
        if (const void* mark = std::memchr(text_.data() + from, MEMBER_MARK, limit - from))
            return static_cast<std::size_t>(static_cast<const char*>(mark) - text_.data());
        if (!before_nested) return object.close;
        from = nested->close + 1;
        nested = std::lower_bound(nested + 1, indexed_.end(), from, BY_OPEN);
    }
}

// Copies text_[begin, end), writing each indexed object in it by its index.
void CompactJson::write_range(std::string& out, std::size_t begin, std::size_t end) const {
    auto next = std::lower_bound(indexed_.begin(), indexed_.end(), begin, BY_OPEN);
    std::size_t at = begin;
    while (next != indexed_.end() && next->open < end) {
        out.append(text_, at, next->open - at);
        if (next->wide) {
            write_members(out, *next, wide_members_.data() + next->first_member);
        } else {
            write_members(out, *next, members_.data() + next->first_member);
        }
        at = next->close + 1;
        // Objects nested in this one were written with it.
        next = std::lower_bound(next + 1, indexed_.end(), at, BY_OPEN);
    }
    out.append(text_, at, end - at);
}

template <class Offset>
void CompactJson::write_members(std::string& out, const IndexedObject& object, const Offset* members) const {
    out += '{';
    for (std::size_t k = 0; k < object.member_count; ++k) {
        if (k > 0) out += ',';
        const std::size_t start = object.open + members[k];
        write_range(out, start, member_end(object, start));
    }
    out += '}';
}

}  // namespace sidecar
