#include "protocol/json_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sidecar {
namespace {

using Members = std::vector<std::pair<std::string, int>>;

JsonObject object_of(const Members& members) {
    std::vector<JsonObject::Member> list;
    for (const auto& [key, value] : members) list.emplace_back(key, JsonValue(value));
    return JsonObject::from_unsorted(std::move(list));
}

Members members_of(const JsonObject& object) {
    Members members;
    for (const auto& [key, value] : object)
        members.emplace_back(key, static_cast<int>(*value.get_if<std::uint64_t>()));
    return members;
}

struct OrderCase {
    const char* name;
    Members given;
    Members expected;
};

TEST(JsonObject, FromUnsortedOrdersByKeyBytesAndKeepsTheLastOfEqualKeys) {
    const OrderCase cases[] = {
        {"empty", {}, {}},
        {"one member", {{"a", 1}}, {{"a", 1}}},
        {"already in order", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"reversed", {{"c", 3}, {"b", 2}, {"a", 1}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"byte order: upper case first, prefix first, non-ASCII last",
         {{"é", 1}, {"aa", 2}, {"a", 3}, {"B", 4}, {"z", 5}},
         {{"B", 4}, {"a", 3}, {"aa", 2}, {"z", 5}, {"é", 1}}},
        {"in order but for a repeated last key", {{"a", 1}, {"b", 2}, {"b", 3}}, {{"a", 1}, {"b", 3}}},
        {"repeated key apart", {{"k", 1}, {"a", 2}, {"k", 3}}, {{"a", 2}, {"k", 3}}},
        {"the same key thrice", {{"k", 1}, {"k", 2}, {"k", 3}}, {{"k", 3}}},
        {"repeats of two keys interleaved",
         {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"c", 5}, {"a", 6}},
         {{"a", 6}, {"b", 3}, {"c", 5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(members_of(object_of(c.given)), c.expected) << c.name;
}

// Objects of every size up to well past the ones sorted by insertion, with
// repeated keys anywhere, against an ordered map that keeps the last value.
TEST(JsonObject, FromUnsortedAgreesWithAnOrderedMapAtEverySize) {
    std::mt19937 random(5);
    for (std::size_t size = 0; size <= 80; ++size) {
        Members given;
        std::map<std::string, int> expected;
        for (std::size_t k = 0; k < size; ++k) {
            std::string key = "key" + std::to_string(random() % (size / 2 + 1));
            const int value = static_cast<int>(k);
            given.emplace_back(key, value);
            expected.insert_or_assign(std::move(key), value);
        }
        EXPECT_EQ(members_of(object_of(given)), Members(expected.begin(), expected.end()))
            << size << " members";
    }
}

}  // namespace
}  // namespace sidecar
