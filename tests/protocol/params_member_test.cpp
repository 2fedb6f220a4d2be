// find_member against params as the request decoder hands them over: the
// text of the one member asked for, the last one when a key is repeated,
// keys compared after unescaping, and nothing found inside other members
// or in params that are no object.
#include "protocol/params_member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sidecar {
namespace {

struct Case {
    std::string params;
    std::optional<std::string> pid;  // the text of "pid", if found
};

TEST(ParamsMember, FindsTheTextOfTheLastMemberOfThatKey) {
    const Case cases[] = {
        {"", std::nullopt},
        {"null", std::nullopt},
        {"[{\"pid\":1}]", std::nullopt},
        {"\"pid\"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"Pid":1,"pid ":2})", std::nullopt},
        {R"({"a":{"pid":1},"b":[{"pid":2}]})", std::nullopt},
        {R"({"pid":1})", "1"},
        {R"({"pid":"1"})", R"("1")"},
        {R"({"pid":{"pid":[1, 2]}})", R"({"pid":[1, 2]})"},
        {" {\t\"pid\" :\r\n[ 1 , 2 ] , \"x\" : 0 } ", "[ 1 , 2 ]"},
        {R"({"pid":1,"x":{"pid":2},"pid":3})", "3"},
        {R"({"pid":1,"pid":null})", "null"},
        {R"({"p\u0069d":7,"\u0070id":8})", "8"},
        {R"({"x":"\"pid\":5","pid":-0.5e1})", "-0.5e1"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string_view> found = find_member(c.params, "pid");
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.pid) << c.params;
    }
}

}  // namespace
}  // namespace sidecar
