#include "protocol/compact_json.h"

#include <algorithm>
#include <limits>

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

// The offset just past the written string whose opening quote is at `at`.
std::size_t end_of_string(const std::string& text, std::size_t at) {
    std::size_t i = at + 1;
    while (true) {
        const char c = text[i];
        if (c == '"') return i + 1;
        i += c == '\\' ? 2 : 1;
    }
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
    indexed_.clear();
    members_.clear();
    wide_members_.clear();
}

void CompactJson::trim() {
    clear();
    if (text_.capacity() <= KEPT_CAPACITY && members_.capacity() * sizeof(Member) <= KEPT_CAPACITY &&
        wide_members_.capacity() == 0 && scratch_members_.capacity() * sizeof(Member) <= KEPT_CAPACITY &&
        scratch_text_.capacity() <= KEPT_CAPACITY) {
        return;
    }
    if (text_.capacity() > KEPT_CAPACITY) std::string().swap(text_);
    if (members_.capacity() * sizeof(Member) > KEPT_CAPACITY) std::vector<Member>().swap(members_);
    if (wide_members_.capacity() > 0) std::vector<WideMember>().swap(wide_members_);
    if (scratch_members_.capacity() * sizeof(Member) > KEPT_CAPACITY)
        std::vector<Member>().swap(scratch_members_);
    if (scratch_text_.capacity() > KEPT_CAPACITY) std::string().swap(scratch_text_);
}

void CompactJson::append_scalar(const JsonValue& scalar) {
    write_json(text_, scalar);
}

void CompactJson::open_object() {
    open_objects_.push_back(OpenObject{text_.size(), 0, 0, true});
    text_ += '{';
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
}

void CompactJson::close_object() {
    const OpenObject object = open_objects_.back();
    open_objects_.pop_back();
    text_ += '}';
    if (object.sorted) return;
    if (text_.size() - object.open <= REARRANGED_IN_PLACE) {
        rearrange_in_place(object.open);
    } else {
        index_members(object.open, object.members);
    }
}

// The members of the object text_[open..close], in the order of the text:
// split at the commas outside nested strings, arrays and objects.
template <class M>
void CompactJson::collect_members(std::size_t open, std::size_t close, std::vector<M>& members) const {
    std::size_t start = open + 1;
    std::size_t depth = 0;
    for (std::size_t i = open + 1; i < close;) {
        const char c = text_[i];
        if (c == '"') {
            i = end_of_string(text_, i);
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            members.push_back(M{static_cast<decltype(M::start)>(start - open),
                                static_cast<decltype(M::length)>(i - start)});
            start = i + 1;
        }
        ++i;
    }
    members.push_back(
        M{static_cast<decltype(M::start)>(start - open), static_cast<decltype(M::length)>(close - start)});
}

// Sorts members by key, the earlier of two equal keys first, and keeps only
// the last member of each key. Returns how many are kept.
template <class M>
std::size_t CompactJson::sort_members(std::size_t open, M* members, std::size_t count) const {
    const char* base = text_.data() + open;
    std::sort(members, members + count, [base](const M& a, const M& b) {
        const int order = compare_written_strings(base + a.start, base + b.start);
        return order < 0 || (order == 0 && a.start < b.start);
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 1 < count &&
            compare_written_strings(base + members[k].start, base + members[k + 1].start) == 0) {
            continue;  // a later member has the same key
        }
        members[kept++] = members[k];
    }
    return kept;
}

void CompactJson::rearrange_in_place(std::size_t open) {
    scratch_members_.clear();
    collect_members(open, text_.size() - 1, scratch_members_);
    const std::size_t kept = sort_members(open, scratch_members_.data(), scratch_members_.size());
    scratch_text_.assign(text_, open, std::string::npos);
    text_.resize(open + 1);
    for (std::size_t k = 0; k < kept; ++k) {
        if (k > 0) text_ += ',';
        text_.append(scratch_text_, scratch_members_[k].start, scratch_members_[k].length);
    }
    text_ += '}';
}

void CompactJson::index_members(std::size_t open, std::size_t count) {
    const std::size_t close = text_.size() - 1;
    IndexedObject object{open, close, 0, 0, close - open > std::numeric_limits<std::uint32_t>::max()};
    // Exactly as many as there are, so the index grows once.
    if (object.wide) {
        wide_members_.reserve(wide_members_.size() + count);
        object.first_member = wide_members_.size();
        collect_members(open, close, wide_members_);
        object.member_count = sort_members(open, wide_members_.data() + object.first_member,
                                           wide_members_.size() - object.first_member);
        wide_members_.resize(object.first_member + object.member_count);
    } else {
        members_.reserve(members_.size() + count);
        object.first_member = members_.size();
        collect_members(open, close, members_);
        object.member_count =
            sort_members(open, members_.data() + object.first_member, members_.size() - object.first_member);
        members_.resize(object.first_member + object.member_count);
    }
    // Indexed objects nested in this one closed before it, and open after it.
    const auto at =
        std::lower_bound(indexed_.begin(), indexed_.end(), open,
                         [](const IndexedObject& o, std::size_t offset) { return o.open < offset; });
    indexed_.insert(at, object);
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

// Copies text_[begin, end), writing each indexed object in it by its index.
void CompactJson::write_range(std::string& out, std::size_t begin, std::size_t end) const {
    const auto by_open = [](const IndexedObject& o, std::size_t offset) { return o.open < offset; };
    auto next = std::lower_bound(indexed_.begin(), indexed_.end(), begin, by_open);
    std::size_t at = begin;
    while (next != indexed_.end() && next->open < end) {
        out.append(text_, at, next->open - at);
        if (next->wide) {
            write_members(out, next->open, wide_members_.data() + next->first_member, next->member_count);
        } else {
            write_members(out, next->open, members_.data() + next->first_member, next->member_count);
        }
        at = next->close + 1;
        // Objects nested in this one were written with it.
        next = std::lower_bound(next + 1, indexed_.end(), at, by_open);
    }
    out.append(text_, at, end - at);
}

template <class M>
void CompactJson::write_members(std::string& out, std::size_t open, const M* members,
                                std::size_t count) const {
    out += '{';
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) out += ',';
        write_range(out, open + members[k].start, open + members[k].start + members[k].length);
    }
    out += '}';
}

}  // namespace sidecar
