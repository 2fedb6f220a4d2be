#include "protocol/request.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_writer.h"

namespace sidecar {
namespace {

struct FailureCase {
    std::string line;
    std::string description;
};

std::string failure_of(const std::string& line) {
    auto request = decode_request(line);
    return request ? std::string("(decoded)") : request.error();
}

class DecodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, DescribesTheFailureAndItsColumn) {
    EXPECT_EQ(failure_of(GetParam().line), GetParam().description) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    RequestRecord, DecodeFailure,
    ::testing::Values(
        FailureCase{"hello", "expected value at line 1 column 1"},
        FailureCase{"{\"id\":1}", "missing field `method` at line 1 column 8"},
        FailureCase{"{}", "missing field `id` at line 1 column 2"},
        FailureCase{"{\"method\":\"a\"}", "missing field `id` at line 1 column 14"},
        FailureCase{"{\"id\":1,\"id\":2}", "duplicate field `id` at line 1 column 12"},
        FailureCase{"{\"id\":1,\"id\"}", "duplicate field `id` at line 1 column 13"},
        FailureCase{"{\"id\":1,\"method\":\"a\",\"method\":\"b\"}",
                    "duplicate field `method` at line 1 column 29"},
        FailureCase{"{\"id\":1,\"method\":\"a\",\"params\":1,\"params\":2}",
                    "duplicate field `params` at line 1 column 40"},
        FailureCase{"42", "invalid type: integer `42`, expected struct Request at line 1 column 2"},
        FailureCase{"-7", "invalid type: integer `-7`, expected struct Request at line 1 column 2"},
        FailureCase{"1.5", "invalid type: floating point `1.5`, expected struct Request at line 1 column 3"},
        FailureCase{"1e16",
                    "invalid type: floating point `1e+16`, expected struct Request at line 1 column 4"},
        FailureCase{"null", "invalid type: null, expected struct Request at line 1 column 4"},
        FailureCase{"true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
        FailureCase{"\"x\"", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
        FailureCase{"\"a\\\"b\\\\\"",
                    "invalid type: string \"a\\\"b\\\\\", expected struct Request at line 1 column 8"},
        FailureCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FailureCase{"[1]", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
        FailureCase{"[]", "invalid length 0, expected struct Request with 3 elements at line 1 column 2"},
        FailureCase{"[7,5]", "invalid type: integer `5`, expected a string at line 1 column 4"},
        FailureCase{"[7,\"hello\",{},1]", "trailing characters at line 1 column 15"},
        FailureCase{"[7,\"hello\",{},]", "trailing comma at line 1 column 15"},
        FailureCase{"[7,\"hello\",]", "trailing comma at line 1 column 12"},
        FailureCase{"[7,\"hello\"", "EOF while parsing a list at line 1 column 10"},
        FailureCase{"[7 \"hello\"]", "expected `,` or `]` at line 1 column 4"},
        FailureCase{"{\"id\":1,\"method\":5}",
                    "invalid type: integer `5`, expected a string at line 1 column 18"},
        FailureCase{"{\"id\":1,\"method\":[1]}",
                    "invalid type: sequence, expected a string at line 1 column 17"},
        FailureCase{"{\"id\":1,\"method\":{}}", "invalid type: map, expected a string at line 1 column 17"},
        FailureCase{"{\"id\":1,\"method\":null}",
                    "invalid type: null, expected a string at line 1 column 21"},
        FailureCase{"{\"id\":1,\"method\":\"hello\"} x", "trailing characters at line 1 column 27"},
        FailureCase{"{\"id\":1,\"method\":\"x\"}}", "trailing characters at line 1 column 22"},
        FailureCase{"{\"id\":1,\"method\":\"hello\",\"extra\":[1,}", "expected value at line 1 column 37"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeFailure,
    ::testing::Values(
        FailureCase{"{\"id\":1 \"method\":\"a\"}", "expected `,` or `}` at line 1 column 9"},
        FailureCase{"{\"id\":1,}", "trailing comma at line 1 column 9"},
        FailureCase{"{\"id\":1", "EOF while parsing an object at line 1 column 7"},
        FailureCase{"{\"id\"", "EOF while parsing an object at line 1 column 5"},
        FailureCase{"{\"id\" 1}", "expected `:` at line 1 column 7"},
        FailureCase{"{1:2}", "key must be a string at line 1 column 2"},
        FailureCase{"{,}", "key must be a string at line 1 column 2"},
        FailureCase{"{\"id\":1,", "EOF while parsing a value at line 1 column 8"},
        FailureCase{"{\"id\":tru}", "expected ident at line 1 column 10"},
        FailureCase{"{\"id\":nul", "EOF while parsing a value at line 1 column 9"},
        FailureCase{"{\"id\":\"a\\qb\"}", "invalid escape at line 1 column 10"},
        FailureCase{"{\"id\":\"\\u12\"}", "invalid escape at line 1 column 13"},
        FailureCase{"{\"id\":\"\\u12", "EOF while parsing a string at line 1 column 11"},
        FailureCase{"{\"id\":\"\\", "EOF while parsing a string at line 1 column 8"},
        FailureCase{"{\"id\":\"abc", "EOF while parsing a string at line 1 column 10"},
        FailureCase{"{\"id\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
        FailureCase{"{\"id\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 14"},
        FailureCase{"{\"id\":\"\\ud800\\u0041\"}",
                    "lone leading surrogate in hex escape at line 1 column 19"},
        FailureCase{"{\"id\":\"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 15"},
        FailureCase{"{\"id\":\"\\ud800", "EOF while parsing a string at line 1 column 13"},
        FailureCase{std::string("{\"id\":\"a\x01\"}"),
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        FailureCase{"{\"id\":01}", "invalid number at line 1 column 8"},
        FailureCase{"{\"id\":-}", "invalid number at line 1 column 8"},
        FailureCase{"{\"id\":-", "EOF while parsing a value at line 1 column 7"},
        FailureCase{"{\"id\":1.}", "invalid number at line 1 column 9"},
        FailureCase{"{\"id\":1.", "EOF while parsing a value at line 1 column 8"},
        FailureCase{"{\"id\":1e}", "invalid number at line 1 column 9"},
        FailureCase{"{\"id\":1e+", "EOF while parsing a value at line 1 column 9"},
        FailureCase{"{\"id\":1e999}", "number out of range at line 1 column 11"},
        FailureCase{"{\"id\":-1e999,\"method\":\"x\"}", "number out of range at line 1 column 12"},
        FailureCase{"{\"id\":1e99999999999,\"method\":\"x\"}", "number out of range at line 1 column 18"},
        FailureCase{"{\"id\":[1,]}", "trailing comma at line 1 column 10"},
        FailureCase{"{\"id\":[1 2]}", "expected `,` or `]` at line 1 column 10"},
        FailureCase{"{\"id\":[", "EOF while parsing a list at line 1 column 7"},
        FailureCase{"{\"id\":{\"a\":1,}}", "trailing comma at line 1 column 14"},
        FailureCase{"{\"id\":{\"a\"}}", "expected `:` at line 1 column 11"},
        FailureCase{" \t{\"id\":x}", "expected value at line 1 column 9"},
        FailureCase{"\xc2\xa0{}", "expected value at line 1 column 1"}));

TEST(DecodeFailure, NestingBeyondTheLimitIsRefusedAtTheLevelThatExceedsIt) {
    auto nested = [](int levels) {
        return "{\"id\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"method\":\"x\"}";
    };
    EXPECT_TRUE(decode_request(nested(126)));
    EXPECT_EQ(failure_of(nested(127)), "recursion limit exceeded at line 1 column 133");
    EXPECT_EQ(failure_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(failure_of("{\"x\":" + std::string(200, '{')), "key must be a string at line 1 column 7");
    EXPECT_EQ(failure_of("{\"x\":" + std::string(200, '[')), "recursion limit exceeded at line 1 column 132");
}

// Lines of the one-pass form whose skipped values nest too deep: the reused
// decoder finds the failure in that pass, and must give the full reading's
// text and column, then read the next line afresh.
TEST(RequestDecoder, NestingTooDeepInPlainValuesFailsAsTheFullReadingDoes) {
    const std::string open(200, '[');
    const std::string close(200, ']');
    const std::string head = "{\"id\":1,\"method\":\"hello\",\"params\":";
    std::string objects;
    for (int i = 0; i < 130; ++i) objects += "{\"a\":";
    const FailureCase cases[] = {
        {head + open.substr(0, 127) + close.substr(0, 127) + "}",
         "recursion limit exceeded at line 1 column 161"},
        {head + open.substr(0, 127) + "}", "recursion limit exceeded at line 1 column 161"},
        {head + open + close + "}", "recursion limit exceeded at line 1 column 161"},
        {head + "[1,\"a\",{\"b\":" + open.substr(0, 125) + close.substr(0, 125) + "}]}",
         "recursion limit exceeded at line 1 column 171"},
        {head + objects + "1}", "recursion limit exceeded at line 1 column 665"},
        {head + open.substr(0, 100) + "{\"k\":" + open.substr(0, 30),
         "recursion limit exceeded at line 1 column 165"},
        {head + "[ [ [" + open.substr(0, 124) + "]]] ] ]}", "recursion limit exceeded at line 1 column 163"},
        {"{\"x\":" + open.substr(0, 127) + close.substr(0, 127) + ",\"id\":1,\"method\":\"a\"}",
         "recursion limit exceeded at line 1 column 132"},
        {"{\"id\":1,\"params\":" + open.substr(0, 127) + close.substr(0, 127) + "}",
         "recursion limit exceeded at line 1 column 144"},
    };
    RequestDecoder decoder;
    for (const auto& [line, description] : cases) {
        EXPECT_EQ(failure_of(line), description) << line;
        ASSERT_FALSE(decoder.decode(line)) << line;
        EXPECT_EQ(decoder.error().text + " at line 1 column " + std::to_string(decoder.error().column),
                  description)
            << line;
        ASSERT_TRUE(decoder.decode("[1,\"a\"]")) << "after " << line;
        EXPECT_EQ(decoder.method(), "a");
    }
    // One level less is read through.
    ASSERT_TRUE(decoder.decode(head + open.substr(0, 126) + close.substr(0, 126) + "}"));
    EXPECT_EQ(decoder.method(), "hello");
}

TEST(DecodeRequest, ReadsTheObjectForm) {
    auto request =
        decode_request(R"({"params":{"pid":5},"method":"app.window","id":"a","extra":[1,{"y":null}]})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(to_json(request->id), "\"a\"");
    EXPECT_EQ(request->method, "app.window");
    EXPECT_EQ(to_json(request->params), R"({"pid":5})");
}

TEST(DecodeRequest, ParamsDefaultToNull) {
    auto request = decode_request(R"({"id":1,"method":"hello"})");
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->params.is_null());
}

TEST(DecodeRequest, ReadsTheArrayForm) {
    auto two = decode_request(R"([7,"hello"])");
    ASSERT_TRUE(two);
    EXPECT_EQ(to_json(two->id), "7");
    EXPECT_EQ(two->method, "hello");
    EXPECT_TRUE(two->params.is_null());

    auto three = decode_request(R"( [ null , "x" , [1] ] )");
    ASSERT_TRUE(three);
    EXPECT_TRUE(three->id.is_null());
    EXPECT_EQ(three->method, "x");
    EXPECT_EQ(to_json(three->params), "[1]");
}

TEST(DecodeRequest, KeysAreComparedAfterUnescaping) {
    auto request = decode_request(R"({"\u0069d":1,"m\u0065thod":"h\u0065llo","ID":2,"Method":3})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(to_json(request->id), "1");
    EXPECT_EQ(request->method, "hello");
}

TEST(DecodeRequest, RepeatedKeysInsideValuesKeepTheLastValue) {
    auto request = decode_request(R"({"id":{"k":1,"k":2},"method":"nope","params":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(to_json(request->id), R"({"k":2})");
    EXPECT_EQ(to_json(request->params), R"({"a":2,"b":3})");
}

TEST(DecodeRequest, EchoesIdsInTheirWrittenForm) {
    struct Case {
        const char* id;
        const char* written;
    };
    const Case cases[] = {
        {"null", "null"},
        {"true", "true"},
        {"3.25", "3.25"},
        {"\"x\"", "\"x\""},
        {"[1,2]", "[1,2]"},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {"1e2", "100.0"},
        {"-0", "-0.0"},
        {"\"\\u0041\"", "\"A\""},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\u0000\"", "\"\\u0000\""},
    };
    for (const Case& c : cases) {
        auto request = decode_request(std::string("{\"id\":") + c.id + ",\"method\":\"x\"}");
        ASSERT_TRUE(request) << c.id << ": " << request.error();
        EXPECT_EQ(to_json(request->id), c.written) << c.id;
    }
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

bool only_window_reads_params(std::string_view method) {
    return method == "app.window";
}

TEST(DecodeRequest, BuildsParamsOnlyForMethodsThatReadThem) {
    const std::string forms[] = {
        R"({"params":{"pid":5,"x":[1,{"y":"z"}]},"id":1,"method":"METHOD"})",
        R"([1,"METHOD",{"pid":5,"x":[1,{"y":"z"}]}])",
    };
    for (const std::string& line : forms) {
        std::string window_line = line;
        window_line.replace(window_line.find("METHOD"), 6, "app.window");
        auto window = decode_request(window_line, only_window_reads_params);
        ASSERT_TRUE(window) << window.error();
        EXPECT_EQ(to_json(window->params), R"({"pid":5,"x":[1,{"y":"z"}]})");

        std::string hello_line = line;
        hello_line.replace(hello_line.find("METHOD"), 6, "hello");
        auto hello = decode_request(hello_line, only_window_reads_params);
        ASSERT_TRUE(hello) << hello.error();
        EXPECT_TRUE(hello->params.is_null());
        EXPECT_EQ(hello->method, "hello");
        EXPECT_EQ(to_json(hello->id), "1");
    }
    // Unread params are still checked, with the same failure.
    const std::string bad = R"({"id":1,"method":"hello","params":{"a":[1,}})";
    auto skipped = decode_request(bad, only_window_reads_params);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), decode_request(bad).error());
    EXPECT_EQ(skipped.error(), "expected value at line 1 column 43");
}

}  // namespace
}  // namespace sidecar
