// The handshake, its handler called directly against the in-memory audio
// machine: the whole reply for either mode, params ignored, and a fresh
// probe on every call.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "main/handlers.h"
#include "platform/macos/four_char_codes.h"
#include "platform/substitute/audio_model.h"
#include "protocol/json_writer.h"
#include "response_text.h"

namespace sidecar {
namespace {

using substitute::AudioCall;
using substitute::AudioMachine;

// Compares complete handshake replies while the substitute audio machine does or does not offer a
// process list, which decides between "per_app" and "device_only". The machine and its record of
// calls are shared by all tests, so the fixture resets them on both sides of each one. The record
// also lets a test count how often the handler really asked.
constexpr const char* PER_APP_REPLY =
    R"({"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})";
constexpr const char* DEVICE_ONLY_REPLY =
    R"({"id":1,"ok":true,"result":{"capabilities":{"micActivity":"device_only"},"platform":"macos","protocol":1}})";

class Hello : public ::testing::Test {
protected:
    void SetUp() override { substitute::reset_audio(); }
    void TearDown() override { substitute::reset_audio(); }

    // Params are turned into text first, as the handler takes them in that form; the default
    // arrives as "null".
    std::string hello(JsonValue id, const JsonValue& params = nullptr) {
        return response_text(id, handle_hello(to_json(params), context_));
    }

    // Counts only the question whether the system object has the process list property, so other
    // audio calls do not disturb the number.
    static std::size_t probes() {
        std::size_t count = 0;
        for (const substitute::AudioCallRecord& r : substitute::audio_calls()) {
            if (r.call == AudioCall::has_property && r.object == kAudioObjectSystemObject &&
                r.address.mSelector == kAudioHardwarePropertyProcessObjectList) {
                ++count;
            }
        }
        return count;
    }

    std::optional<ActivityWatcher> slot_;
    std::shared_ptr<SharedOutput> output_;
    // Declared after the slot and the output, since members are initialised in order of
    // declaration and this one is built from both.
    HandlerContext context_{slot_, output_};
};

TEST_F(Hello, ReportsPerAppWhereTheProcessListIsOffered) {
    EXPECT_EQ(hello(1), PER_APP_REPLY);
}

TEST_F(Hello, ReportsDeviceOnlyWhereItIsNot) {
    substitute::change_audio([](AudioMachine& m) { m.has_process_list = false; });
    EXPECT_EQ(hello(1), DEVICE_ONLY_REPLY);
}

TEST_F(Hello, ParamsNeverChangeTheAnswer) {
    const JsonValue params[] = {nullptr,
                                JsonObject{},
                                JsonObject{{"verbose", JsonValue(true)}},
                                JsonArray{JsonValue(1), JsonValue("x")},
                                JsonValue("hello"),
                                JsonValue(2.5)};
    for (const JsonValue& p : params) EXPECT_EQ(hello(1, p), PER_APP_REPLY) << to_json(p);
}

TEST_F(Hello, EchoesTheIdAndProbesAnewEachTime) {
    EXPECT_EQ(hello(JsonValue("first")),
              R"({"id":"first","ok":true,"result":{"capabilities":{"micActivity":"per_app"},)"
              R"("platform":"macos","protocol":1}})");
    // The list disappears between two calls on the same context. An answer remembered from the
    // first would still say "per_app" and leave the count at one.
    substitute::change_audio([](AudioMachine& m) { m.has_process_list = false; });
    EXPECT_EQ(hello(JsonValue(nullptr)),
              R"({"id":null,"ok":true,"result":{"capabilities":{"micActivity":"device_only"},)"
              R"("platform":"macos","protocol":1}})");
    EXPECT_EQ(probes(), 2u);
}

}  // namespace
}  // namespace sidecar
