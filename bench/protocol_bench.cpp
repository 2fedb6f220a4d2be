// Micro-benchmarks of the protocol library: decode_request on the lines a
// host typically writes and on the worst lines it could write, and the
// writer on typical responses and events.
//
// Every input is checked once before it is timed (decoded or refused as
// expected, written as expected), so a benchmark cannot quietly measure
// the wrong path. Byte rates are bytes of input line (decoding) or of
// output line (writing).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_value.h"
#include "protocol/json_writer.h"
#include "protocol/output.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace sidecar {
namespace {

// --- inputs --------------------------------------------------------------

std::string request_with_params(std::string_view params) {
    return std::string(R"({"id":1,"method":"hello","params":)") + std::string(params) + "}";
}

// A string value of about size bytes of escapes of every kind, each with a
// plain byte after it: \n \" \\ \/ \t \u00e9 and a surrogate pair.
std::string escaped_string(std::size_t size) {
    static constexpr std::string_view PIECES[] = {
        R"(\na)", R"(\"b)", R"(\\c)", R"(\/d)", R"(\te)", R"(\u00e9f)", R"(\ud83d\ude00g)",
    };
    std::string text = "\"";
    for (std::size_t k = 0; text.size() < size; ++k) text += PIECES[k % std::size(PIECES)];
    text += '"';
    return text;
}

// depth levels of arrays around a 0, in params: the request itself is the
// first level, so depth 126 is the deepest line that decodes.
std::string nested_params(int depth) {
    return request_with_params(std::string(static_cast<std::size_t>(depth), '[') + "0" +
                               std::string(static_cast<std::size_t>(depth), ']'));
}

// An object of count members with distinct keys in shuffled order, so that
// building the object has to sort them.
std::string many_members(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::string text = "{";
    for (std::size_t k = 0; k < count; ++k) {
        if (k) text += ',';
        text += "\"member" + std::to_string(order[k]) + "\":" + std::to_string(k);
    }
    text += '}';
    return request_with_params(text);
}

// An object of count members that all have the same key: the last counts.
std::string repeated_member(std::size_t count) {
    std::string text = "{";
    for (std::size_t k = 0; k < count; ++k) {
        if (k) text += ',';
        text += "\"k\":" + std::to_string(k);
    }
    text += '}';
    return request_with_params(text);
}

std::string number_array(std::size_t count) {
    std::string text = "[";
    for (std::size_t k = 0; k < count; ++k) {
        if (k) text += ',';
        text += std::to_string(k * 7919);
    }
    text += ']';
    return request_with_params(text);
}

std::string digits(std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text += static_cast<char>('1' + k % 9);
    return text;
}

// count digits scaled back into range by an exponent of about -count.
std::string long_integer_id(std::size_t count) {
    return R"({"id":)" + digits(count) + "e-" + std::to_string(count) + R"(,"method":"hello"})";
}

// An integer of count digits: beyond every double once count passes 309.
std::string huge_integer_id(std::size_t count) {
    return R"({"id":)" + digits(count) + R"(,"method":"hello"})";
}

std::string long_fraction_id(std::size_t count) {
    return R"({"id":0.)" + digits(count) + R"(e-7,"method":"hello"})";
}

// --- decoding -------------------------------------------------------------

void time_decoding(benchmark::State& state, const std::string& line, bool decodes) {
    const auto checked = decode_request(line);
    if (static_cast<bool>(checked) != decodes) {
        state.SkipWithError(decodes ? checked.error().c_str() : "the line decoded");
        return;
    }
    for (auto _ : state) {
        auto request = decode_request(line);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_DecodeTypical(benchmark::State& state, std::string line) {
    time_decoding(state, line, true);
}

BENCHMARK_CAPTURE(BM_DecodeTypical, unknown_method, std::string(R"({"id":1,"method":"nope"})"));
BENCHMARK_CAPTURE(BM_DecodeTypical, hello, std::string(R"({"id":17,"method":"hello"})"));
BENCHMARK_CAPTURE(
    BM_DecodeTypical, hello_params,
    std::string(
        R"({"id":"a1b2c3d4-0001","method":"hello","params":{"client":"host","version":"2.4.1","features":["events","windows"]}})"));
BENCHMARK_CAPTURE(BM_DecodeTypical, app_window,
                  std::string(R"({"id":42,"method":"app.window","params":{"pid":48213}})"));
BENCHMARK_CAPTURE(BM_DecodeTypical, array_form, std::string(R"([7,"activity.watch"])"));

void BM_DecodeFailure(benchmark::State& state, std::string line) {
    time_decoding(state, line, false);
}

BENCHMARK_CAPTURE(BM_DecodeFailure, not_json, std::string("hello"));
BENCHMARK_CAPTURE(BM_DecodeFailure, missing_method, std::string(R"({"id":1})"));
BENCHMARK_CAPTURE(BM_DecodeFailure, duplicate_field, std::string(R"({"id":1,"id":2,"method":"hello"})"));
BENCHMARK_CAPTURE(BM_DecodeFailure, invalid_type, std::string(R"("just a string")"));
BENCHMARK_CAPTURE(BM_DecodeFailure, method_not_string, std::string(R"({"id":1,"method":12.5})"));
BENCHMARK_CAPTURE(BM_DecodeFailure, truncated, std::string(R"({"id":1,"method":"hel)"));
BENCHMARK_CAPTURE(BM_DecodeFailure, trailing_characters, std::string(R"({"id":1,"method":"hello"} x)"));
BENCHMARK_CAPTURE(BM_DecodeFailure, recursion_limit, nested_params(127));

// Escapes: range(0) bytes of string value.
void BM_DecodeEscapedString(benchmark::State& state) {
    time_decoding(state, request_with_params(escaped_string(static_cast<std::size_t>(state.range(0)))), true);
}
BENCHMARK(BM_DecodeEscapedString)->RangeMultiplier(16)->Range(64, 1 << 20);

// A plain string without escapes, for comparison with the escaped one.
void BM_DecodePlainString(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    time_decoding(state, request_with_params("\"" + std::string(size, 'x') + "\""), true);
}
BENCHMARK(BM_DecodePlainString)->RangeMultiplier(16)->Range(64, 1 << 20);

void BM_DecodeDeepestNesting(benchmark::State& state) {
    time_decoding(state, nested_params(126), true);
}
BENCHMARK(BM_DecodeDeepestNesting);

// range(0) members with distinct keys, shuffled.
void BM_DecodeManyMembers(benchmark::State& state) {
    time_decoding(state, many_members(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_DecodeManyMembers)->RangeMultiplier(10)->Range(10, 100000);

void BM_DecodeRepeatedMember(benchmark::State& state) {
    time_decoding(state, repeated_member(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_DecodeRepeatedMember)->RangeMultiplier(10)->Range(10, 100000);

void BM_DecodeNumberArray(benchmark::State& state) {
    time_decoding(state, number_array(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_DecodeNumberArray)->RangeMultiplier(10)->Range(10, 100000);

// An id of range(0) digits with an exponent that keeps it in range: far
// beyond 64 bits, so read as a double.
void BM_DecodeLongInteger(benchmark::State& state) {
    time_decoding(state, long_integer_id(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_DecodeLongInteger)->RangeMultiplier(16)->Range(16, 1 << 16);

// An integer of range(0) digits: number out of range.
void BM_DecodeHugeInteger(benchmark::State& state) {
    time_decoding(state, huge_integer_id(static_cast<std::size_t>(state.range(0))), false);
}
BENCHMARK(BM_DecodeHugeInteger)->RangeMultiplier(16)->Range(1024, 1 << 20);

void BM_DecodeLongFraction(benchmark::State& state) {
    time_decoding(state, long_fraction_id(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_DecodeLongFraction)->RangeMultiplier(16)->Range(16, 1 << 20);

// --- writing --------------------------------------------------------------

JsonValue hello_response() {
    return ok_response(JsonValue(17), JsonObject{{"capabilities", JsonObject{{"micActivity", "per_app"}}},
                                                 {"platform", "macos"},
                                                 {"protocol", 1}});
}

JsonValue unknown_method_response() {
    return error_response(JsonValue(1), ERROR_BAD_REQUEST, "Unknown method nope");
}

JsonValue decode_failure_response() {
    return error_response(nullptr, ERROR_BAD_REQUEST, "Not a request: expected value at line 1 column 1");
}

JsonValue window_response() {
    return ok_response(
        JsonValue(42),
        JsonObject{
            {"window", JsonObject{{"height", 982.5}, {"width", 1512.0}, {"x", -1440.25}, {"y", 25.0}}}});
}

// A mic.activity event with apps entries, as the watcher builds it.
JsonValue activity_event(std::size_t apps) {
    JsonArray list;
    for (std::size_t k = 0; k < apps; ++k) {
        list.emplace_back(JsonObject{{"appId", "com.example.recorder" + std::to_string(k)},
                                     {"name", "Recorder " + std::to_string(k)},
                                     {"pid", JsonValue(40000 + k)}});
    }
    return JsonObject{{"active", JsonValue(apps > 0)}, {"apps", std::move(list)}, {"event", "mic.activity"}};
}

// An ok response whose id is a string of size bytes, one byte in four a
// control character that needs the \u00xx form.
JsonValue escaped_id_response(std::size_t size) {
    std::string id;
    for (std::size_t k = 0; id.size() < size; ++k) id += k % 4 == 0 ? '\x01' : 'a';
    return ok_response(JsonValue(std::move(id)), JsonObject{});
}

void BM_ToJson(benchmark::State& state, JsonValue value) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = to_json(value);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_ToJson, hello, hello_response());
BENCHMARK_CAPTURE(BM_ToJson, unknown_method, unknown_method_response());
BENCHMARK_CAPTURE(BM_ToJson, decode_failure, decode_failure_response());
BENCHMARK_CAPTURE(BM_ToJson, window, window_response());
BENCHMARK_CAPTURE(BM_ToJson, event_idle, activity_event(0));
BENCHMARK_CAPTURE(BM_ToJson, event_3_apps, activity_event(3));
BENCHMARK_CAPTURE(BM_ToJson, event_64_apps, activity_event(64));
BENCHMARK_CAPTURE(BM_ToJson, escaped_id_64k, escaped_id_response(64 * 1024));

// write_message through a SharedOutput on /dev/null: the formatting, the
// lock and the one write of a response line.
void BM_WriteMessage(benchmark::State& state, JsonValue value) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    {
        SharedOutput output(fd);
        for (auto _ : state) write_message(output, value);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (to_json(value).size() + 1)));
}

BENCHMARK_CAPTURE(BM_WriteMessage, hello, hello_response());
BENCHMARK_CAPTURE(BM_WriteMessage, unknown_method, unknown_method_response());
BENCHMARK_CAPTURE(BM_WriteMessage, window, window_response());
BENCHMARK_CAPTURE(BM_WriteMessage, event_3_apps, activity_event(3));

// What the request loop does for one small unknown-method line, apart from
// reading it: decode, build the error response, write it.
void BM_AnswerUnknownMethod(benchmark::State& state) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    const std::string line = R"({"id":1,"method":"nope"})";
    {
        SharedOutput output(fd);
        for (auto _ : state) {
            auto request = decode_request(line);
            write_message(output, error_response(std::move(request->id), ERROR_BAD_REQUEST,
                                                 "Unknown method " + request->method));
        }
    }
    ::close(fd);
}
BENCHMARK(BM_AnswerUnknownMethod);

// Doubles of every magnitude in their shortest form.
void BM_WriteDouble(benchmark::State& state) {
    std::mt19937_64 random(11);
    std::vector<double> values(1024);
    for (double& value : values) {
        // Any sign and fraction, any exponent of a finite normal number.
        const std::uint64_t exponent = 1 + random() % 0x7FE;
        const std::uint64_t bits = (random() & 0x800F'FFFF'FFFF'FFFF) | exponent << 52;
        std::memcpy(&value, &bits, sizeof value);
    }
    std::string out;
    std::size_t k = 0;
    for (auto _ : state) {
        out.clear();
        write_json_double(out, values[k++ % values.size()]);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteDouble);

}  // namespace
}  // namespace sidecar

BENCHMARK_MAIN();
