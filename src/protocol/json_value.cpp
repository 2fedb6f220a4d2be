#include "protocol/json_value.h"

#include <algorithm>
#include <cstring>

namespace sidecar {

namespace {

// Objects of at most this many members are sorted by insertion.
constexpr std::size_t SMALL_OBJECT = 16;

bool key_less(const JsonObject::Member& member, std::string_view key) {
    return std::string_view(member.first) < key;
}

}  // namespace

JsonObject::JsonObject(std::initializer_list<Member> members)
    : JsonObject(from_unsorted(std::vector<Member>(members))) {}

void JsonObject::insert(std::string key, JsonValue value) {
    auto at = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
    if (at != members_.end() && at->first == key) {
        at->second = std::move(value);
        return;
    }
    members_.emplace(at, std::move(key), std::move(value));
}

const JsonValue* JsonObject::find(std::string_view key) const {
    auto at = std::lower_bound(members_.begin(), members_.end(), key, key_less);
    if (at != members_.end() && at->first == key) return &at->second;
    return nullptr;
}

JsonObject JsonObject::from_unsorted(std::vector<Member> members) {
    const auto key_order = [](const Member& a, const Member& b) { return a.first < b.first; };
    // Members already in strictly ascending order, as every object built in
    // key order is, are kept as they come.
    const auto out_of_order =
        std::adjacent_find(members.begin(), members.end(),
                           [](const Member& a, const Member& b) { return !(a.first < b.first); });
    if (out_of_order != members.end()) {
        // A stable sort keeps equal keys in their original order, so the
        // last of them is the one that must survive. Small objects are
        // sorted by insertion, which needs no buffer.
        if (members.size() <= SMALL_OBJECT) {
            for (auto next = members.begin() + 1; next != members.end(); ++next) {
                const auto place = std::upper_bound(members.begin(), next, *next, key_order);
                std::rotate(place, next, next + 1);
            }
        } else {
            std::stable_sort(members.begin(), members.end(), key_order);
        }
        // Of each run of equal keys only the last value is kept.
        auto kept = members.begin();
        for (auto member = members.begin() + 1; member != members.end(); ++member) {
            if (member->first == kept->first) {
                kept->second = std::move(member->second);
            } else if (++kept != member) {
                *kept = std::move(*member);
            }
        }
        members.erase(kept + 1, members.end());
    }
    JsonObject object;
    object.members_ = std::move(members);
    return object;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
    return a.members_ == b.members_;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    if (const double* x = a.get_if<double>()) {
        const double y = *b.get_if<double>();
        return std::memcmp(x, &y, sizeof y) == 0;
    }
    return a.storage_ == b.storage_;
}

}  // namespace sidecar
