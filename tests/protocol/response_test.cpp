#include "protocol/response.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_writer.h"

namespace sidecar {
namespace {

struct ResponseCase {
    const char* name;
    JsonValue response;
    std::string expected;
};

TEST(Response, EnvelopesAreWrittenWithTheirKeysInOrder) {
    const ResponseCase cases[] = {
        {"ok with empty result", ok_response(3, JsonObject{}), R"({"id":3,"ok":true,"result":{}})"},
        {"ok with null result", ok_response("a", nullptr), R"({"id":"a","ok":true,"result":null})"},
        {"ok echoes an object id, keys sorted", ok_response(JsonObject{{"b", 1}, {"a", 2}}, JsonArray{1.5}),
         R"({"id":{"a":2,"b":1},"ok":true,"result":[1.5]})"},
        {"ok echoes a double id", ok_response(100.0, true), R"({"id":100.0,"ok":true,"result":true})"},
        {"hello result",
         ok_response(1, JsonObject{{"protocol", 1},
                                   {"platform", "macos"},
                                   {"capabilities", JsonObject{{"micActivity", "per_app"}}}}),
         R"({"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})"},
        {"unknown method", error_response("a", ERROR_BAD_REQUEST, "Unknown method nope"),
         R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":"a","ok":false})"},
        {"undecodable line",
         error_response(nullptr, ERROR_BAD_REQUEST, "Not a request: expected value at line 1 column 1"),
         R"({"error":{"code":"bad_request","message":"Not a request: expected value at line 1 column 1"},"id":null,"ok":false})"},
        {"unsupported", error_response(4, ERROR_UNSUPPORTED, "the watcher stopped before it started"),
         R"({"error":{"code":"unsupported","message":"the watcher stopped before it started"},"id":4,"ok":false})"},
        {"message escaped", error_response(-1, ERROR_BAD_REQUEST, "Unknown method a\"b\\\t"),
         R"({"error":{"code":"bad_request","message":"Unknown method a\"b\\\t"},"id":-1,"ok":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.response), c.expected) << c.name;
}

}  // namespace
}  // namespace sidecar
