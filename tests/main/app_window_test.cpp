// The app.window handler, called directly with params as the request
// decoder hands them over (their checked text), against the substitute
// window server; replies compared as the text the host would read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "main/handlers.h"
#include "platform/cf_object_check.h"
#include "platform/substitute/window_model.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "response_text.h"

namespace sidecar {
namespace {

namespace sub = substitute;

// Drives handle_app_window from JSON text to finished response. A test loads a set of windows into
// the substitute model, passes params through reply(), and compares the entire response, so member
// order and number spelling count too. The model is state shared by the whole test program, so the
// fixture resets it before and after each test. Two parameterised suites sort params into refused
// and accepted, and the single tests after them cover which window is chosen and how it is
// written.
constexpr sub::WindowRect MAIN = {0, 25, 1440, 875};
constexpr const char* MAIN_WINDOW = R"({"height":875.0,"width":1440.0,"x":0.0,"y":25.0})";
constexpr const char* NEEDS_A_PID =
    R"({"error":{"code":"bad_request","message":"app.window needs a pid"},"id":7,"ok":false})";

// Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. Text that does not
// parse is recorded as a failure and the test goes on.
JsonValue read_json(const std::string& text) {
    JsonReader reader(text);
    JsonValue value;
    EXPECT_TRUE(reader.read_value(value)) << text;
    return value;
}

std::string ok_with_window(const std::string& window) {
    return R"({"id":7,"ok":true,"result":{"window":)" + window + "}}";
}

class AppWindow : public CFObjectCheck {
protected:
    void SetUp() override { sub::reset_window_model(); }
    void TearDown() override {
        // Read before the reset below, so that the count still belongs to the test just run.
        EXPECT_EQ(sub::bad_window_list_calls(), 0u);
        CFObjectCheck::TearDown();
        sub::reset_window_model();
    }

    static void serve(std::vector<sub::WindowEntry> windows) {
        sub::WindowModel model;
        model.windows = std::move(windows);
        sub::set_window_model(std::move(model));
    }

    // The reply to params written as JSON text ("" for absent params).
    std::string reply(const std::string& params_text) {
        // The watcher slot is empty and the output pointer null: the handler has to answer without
        // either.
        HandlerContext context{watcher_slot_, output_};
        return response_text(JsonValue(7), handle_app_window(params_text, context));
    }

    std::optional<ActivityWatcher> watcher_slot_;
    std::shared_ptr<SharedOutput> output_;
};

class RefusedParams : public AppWindow, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusedParams, AreABadRequestThatNeverReachesTheWindowServer) {
    // Windows wait under the pids a misreading would yield: 123 for "123" taken as a number, 0 for
    // 4294967296 cut to 32 bits, -1 for 18446744073709551615 cut the same way. Such a slip would
    // therefore find a window instead of failing quietly.
    serve({sub::window(123, MAIN), sub::window(0, MAIN), sub::window(-1, MAIN)});
    EXPECT_EQ(reply(GetParam()), NEEDS_A_PID) << "params " << GetParam();
    EXPECT_TRUE(sub::window_calls().empty()) << "params " << GetParam();
}

// The spelling of a number decides, not just its value: 12.0, 1e3 and -0 are refused although they
// equal integers, while a plain 0 is accepted below. With a repeated member the last one counts,
// so 123 followed by "123" is refused as a string.
INSTANTIATE_TEST_SUITE_P(NoUsablePid, RefusedParams,
                         ::testing::Values("", "null", "[]", "[123]", R"("123")", "123", "true", "{}",
                                           R"({"Pid":123})", R"({"pid":null})", R"({"pid":"123"})",
                                           R"({"pid":-1})", R"({"pid":-0})", R"({"pid":12.0})",
                                           R"({"pid":1e3})", R"({"pid":0.0})", R"({"pid":true})",
                                           R"({"pid":false})", R"({"pid":[123]})", R"({"pid":{"pid":123}})",
                                           R"({"pid":4294967296})", R"({"pid":18446744073709551615})",
                                           R"({"pid":-2147483648})", R"({"pid":123,"pid":"123"})",
                                           R"({"extra":{"pid":123}})",
                                           R"({"pid":1234567890123456789012345678901234567890})"));

// Accepted params, each served a window owned by the pid as the system sees
// it: the reply shows which pid reached it.
struct AcceptedCase {
    std::string params;
    pid_t platform_pid;
};

class AcceptedParams : public AppWindow, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedParams, LookUpThePid) {
    // The only window belongs to platform_pid, so a lookup under another pid would give a null
    // window and fail the comparison.
    serve({sub::window(GetParam().platform_pid, MAIN)});
    EXPECT_EQ(reply(GetParam().params), ok_with_window(MAIN_WINDOW)) << "params " << GetParam().params;
}

// The accepted range is that of an unsigned 32-bit number, reinterpreted as a signed pid:
// 2147483647 stays as it is, 2147483648 becomes -2147483648 and 4294967295 becomes -1.
INSTANTIATE_TEST_SUITE_P(
    UsablePid, AcceptedParams,
    ::testing::Values(AcceptedCase{R"({"pid":123})", 123}, AcceptedCase{R"({"pid":123,"extra":1})", 123},
                      AcceptedCase{R"({"extra":[1,2],"pid":123})", 123}, AcceptedCase{R"({"pid":0})", 0},
                      AcceptedCase{R"({"pid":2147483647})", 2147483647},
                      AcceptedCase{R"({"pid":2147483648})", std::numeric_limits<pid_t>::min()},
                      AcceptedCase{R"({"pid":4294967295})", -1},
                      // The last of two pids counts; a pid inside another
                      // member is not the request's.
                      AcceptedCase{R"({"pid":"123","pid":124})", 124},
                      AcceptedCase{R"({"pid":{"pid":5},"extra":{"pid":6},"pid":124})", 124},
                      AcceptedCase{R"({"p\u0069d":123})", 123},
                      AcceptedCase{" {\t\"pid\" :\r\n123 , \"extra\" : [ ] } ", 123}));

TEST_F(AppWindow, ExtraMembersChangeNothing) {
    serve({sub::window(123, MAIN)});
    std::string plain = reply(R"({"pid":123})");
    std::vector<std::string> plain_calls = sub::window_calls();
    serve({sub::window(123, MAIN)});
    EXPECT_EQ(reply(R"({"pid":123,"extra":1})"), plain);
    EXPECT_EQ(sub::window_calls(), plain_calls);
}

TEST_F(AppWindow, NoQualifyingWindowIsANullWindow) {
    // Pid 123 owns two windows and neither qualifies: one has 3 as its last argument, the other is
    // only 99.5 wide. Pids 0 and -1 own none.
    serve({sub::window(124, MAIN), sub::window(123, MAIN, 3), sub::window(123, {0, 0, 99.5, 400})});
    EXPECT_EQ(reply(R"({"pid":123})"), ok_with_window("null"));
    EXPECT_EQ(reply(R"({"pid":0})"), ok_with_window("null"));
    EXPECT_EQ(reply(R"({"pid":4294967295})"), ok_with_window("null"));
}

TEST_F(AppWindow, NoWindowListIsANullWindow) {
    sub::WindowModel model;
    // This window would qualify, so the null in the reply can come only from the missing list.
    model.windows = {sub::window(123, MAIN)};
    model.no_window_list = true;
    sub::set_window_model(std::move(model));
    EXPECT_EQ(reply(R"({"pid":123})"), ok_with_window("null"));
}

TEST_F(AppWindow, HelperGetsItsApplicationsWindow) {
    sub::WindowModel model;
    model.windows = {sub::window(123, MAIN)};
    // Pid 200 owns no window itself; the one found belongs to 123, which the model names as
    // responsible for it.
    model.responsible = {{200, 123}};
    sub::set_window_model(std::move(model));
    EXPECT_EQ(reply(R"({"pid":200})"), ok_with_window(MAIN_WINDOW));
}

TEST_F(AppWindow, BoundsAreWrittenAsTheyAreGiven) {
    serve({sub::window(123, {-0.0, -1117.25, 1440.75, 100.125}), sub::window(124, {0, 0, INFINITY, NAN})});
    EXPECT_EQ(reply(R"({"pid":123})"),
              ok_with_window(R"({"height":100.125,"width":1440.75,"x":-0.0,"y":-1117.25})"));
    // The infinite width passes the size check, so this window is taken ahead of MAIN, listed
    // after it. JSON has no infinity, hence the null.
    serve({sub::window(124, {0, 0, INFINITY, 200}), sub::window(124, MAIN)});
    EXPECT_EQ(reply(R"({"pid":124})"), ok_with_window(R"({"height":200.0,"width":null,"x":0.0,"y":0.0})"));
}

TEST_F(AppWindow, EchoesTheIdOfBothReplies) {
    serve({});
    HandlerContext context{watcher_slot_, output_};
    EXPECT_EQ(response_text(JsonValue("a"), handle_app_window(R"({"pid":1})", context)),
              R"({"id":"a","ok":true,"result":{"window":null}})");
    EXPECT_EQ(
        response_text(read_json(R"({"k":[1]})"), handle_app_window("", context)),
        R"({"error":{"code":"bad_request","message":"app.window needs a pid"},"id":{"k":[1]},"ok":false})");
}

}  // namespace
}  // namespace sidecar
