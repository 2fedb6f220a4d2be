#include "protocol/json_value.h"

#include <algorithm>
#include <cstring>

namespace sidecar {

namespace {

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
    // A stable sort keeps equal keys in their original order, so the last of
    // them is the one that must survive.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    JsonObject object;
    object.members_.reserve(members.size());
    for (auto& member : members) {
        if (!object.members_.empty() && object.members_.back().first == member.first) {
            object.members_.back().second = std::move(member.second);
        } else {
            object.members_.push_back(std::move(member));
        }
    }
    return object;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    if (const double* x = a.get_if<double>()) {
        const double y = *b.get_if<double>();
        return std::memcmp(x, &y, sizeof y) == 0;
    }
    return a.storage_ == b.storage_;
}

}  // namespace sidecar
