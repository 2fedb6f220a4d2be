// Switching microphone reporting on and off: the two handlers and the
// request loop, against the in-memory audio machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/handlers.h"
#include "main/output_pipe.h"
#include "main/request_loop_on_pipes.h"
#include "platform/macos/four_char_codes.h"
#include "platform/substitute/audio_model.h"
#include "protocol/json_writer.h"
#include "response_text.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using substitute::AudioCall;
using substitute::AudioMachine;
using substitute::AudioProcess;
using test_support::OutputPipe;

constexpr const char* IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";
constexpr const char* RECORDER_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.recorder","name":"Recorder","pid":4242}],)"
    R"("event":"mic.activity"})";

// The idle machine with one process recording from its device.
void start_recording(AudioMachine& machine) {
    machine.devices[0].running = 1;
    machine.processes.push_back(AudioProcess{100, 4242, 1, "com.example.recorder"});
    machine.names[4242] = "Recorder";
}

bool is_event(const std::string& line) {
    const std::string tail = R"("event":"mic.activity"})";
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t listeners_on_device_list() {
    std::size_t count = 0;
    for (const substitute::AudioListener& l : substitute::audio_listeners()) {
        if (l.object == kAudioObjectSystemObject && l.address.mSelector == kAudioHardwarePropertyDevices)
            ++count;
    }
    return count;
}

// The handlers on the test thread, writing events into a pipe.
class WatchHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        substitute::reset_audio();
        ASSERT_TRUE(pipe_.ok());
        output_ = std::make_shared<SharedOutput>(pipe_.write_fd());
    }

    void TearDown() override {
        if (slot_) std::move(*slot_).stop();
        slot_.reset();
        substitute::reset_audio();
    }

    std::string watch(JsonValue id = 1, const JsonValue& params = nullptr) {
        return response_text(id, handle_activity_watch(to_json(params), context_));
    }
    std::string unwatch(JsonValue id = 2, const JsonValue& params = nullptr) {
        return response_text(id, handle_activity_unwatch(to_json(params), context_));
    }

    OutputPipe pipe_;
    std::shared_ptr<SharedOutput> output_;
    std::optional<ActivityWatcher> slot_;
    HandlerContext context_{slot_, output_};
};

TEST_F(WatchHandlers, WatchWritesTheFirstEventAndUnwatchRemovesEveryListener) {
    EXPECT_EQ(watch(1), R"({"id":1,"ok":true,"result":{}})");
    EXPECT_TRUE(slot_.has_value());
    EXPECT_EQ(listeners_on_device_list(), 1u) << "the reply came before the device-list listener";
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);

    EXPECT_EQ(unwatch(2), R"({"id":2,"ok":true,"result":{}})");
    EXPECT_FALSE(slot_.has_value());
    EXPECT_TRUE(substitute::audio_listeners().empty());
    EXPECT_EQ(output_.use_count(), 1) << "the watcher thread still holds the output";
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, ProcessStartingToCaptureIsReported) {
    ASSERT_EQ(watch(), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);  // the device listener is in place once this is written

    substitute::change_audio(start_recording);
    EXPECT_EQ(pipe_.next_line(), RECORDER_EVENT);

    // It stops capturing while the device runs on: no notification, but the
    // timed rescan of an active machine finds it.
    substitute::change_audio([](AudioMachine& m) { m.processes[0].running_input = 0; });
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);

    unwatch();
    EXPECT_TRUE(pipe_.rest().empty());
}

// A duplex device whose speaker plays reads as running, so nothing a device
// listener hears changes when an application starts capturing on it: the
// process list and each process object's own capture state tell.
TEST_F(WatchHandlers, CaptureOnAnAlreadyRunningDeviceIsReportedWithoutAnyOtherNotification) {
    substitute::change_audio([](AudioMachine& m) {
        m.devices[0].running = 1;
        m.devices[0].output_streams = 2;
        m.processes.push_back(AudioProcess{100, 4242, 0, "com.example.recorder"});
        m.names[4242] = "Recorder";
    });
    ASSERT_EQ(watch(), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);

    // The process object that is there already starts capturing.
    substitute::change_audio([](AudioMachine& m) { m.processes[0].running_input = 1; });
    EXPECT_EQ(pipe_.next_line(), RECORDER_EVENT);
    substitute::change_audio([](AudioMachine& m) { m.processes[0].running_input = 0; });
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);

    // A new process object that captures from the start.
    substitute::change_audio([](AudioMachine& m) {
        m.processes.push_back(AudioProcess{101, 4243, 1, "com.example.other"});
    });
    EXPECT_EQ(pipe_.next_line(),
              R"({"active":true,"apps":[{"appId":"com.example.other","name":"","pid":4243}],)"
              R"("event":"mic.activity"})");
    unwatch();
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, ChangesAfterARestartOfTheAudioServiceAreReported) {
    ASSERT_EQ(watch(), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);

    substitute::restart_audio_service();
    // The watcher registers again at the rescan the restart causes; wait
    // for it to be in place before the change.
    for (int i = 0; i < 2000 && listeners_on_device_list() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(listeners_on_device_list(), 1u);
    substitute::change_audio(start_recording);
    EXPECT_EQ(pipe_.next_line(), RECORDER_EVENT);

    unwatch();
    EXPECT_TRUE(substitute::audio_listeners().empty());
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, DeviceOnlyMachineReportsTheDeviceWithoutApps) {
    substitute::reset_audio([] {
        AudioMachine machine = substitute::idle_audio_machine();
        machine.has_process_list = false;
        return machine;
    }());
    ASSERT_EQ(watch(), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);

    substitute::change_audio(start_recording);
    EXPECT_EQ(pipe_.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 0; });
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);

    unwatch();
    EXPECT_TRUE(pipe_.rest().empty());
}

// A system that lists process objects which cannot say whether they capture
// is watched by its devices: were it taken for per_app, every process would
// be skipped and the microphone idle whoever records.
TEST_F(WatchHandlers, ProcessObjectsWithoutTheirCaptureStateAreWatchedByDevice) {
    const auto without_capture_state = [](AudioMachine& m) {
        for (AudioProcess& process : m.processes) process.running_input_missing = true;
    };
    substitute::reset_audio([&] {
        AudioMachine machine = substitute::idle_audio_machine();
        machine.processes.push_back(AudioProcess{101, 4243, 0, "com.example.other"});
        without_capture_state(machine);
        return machine;
    }());
    ASSERT_EQ(watch(), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);

    substitute::change_audio([&](AudioMachine& m) {
        start_recording(m);
        without_capture_state(m);
    });
    EXPECT_EQ(pipe_.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");

    unwatch();
    EXPECT_TRUE(pipe_.rest().empty());
}

// An interface switched to a mode with an input, while the device list
// stays as it is: the change of its streams is heard, and the device,
// running already, counts from then on.
TEST_F(WatchHandlers, DeviceThatGainsAnInputIsReportedWithoutAnyOtherChange) {
    substitute::reset_audio([] {
        AudioMachine machine = substitute::idle_audio_machine();
        machine.has_process_list = false;
        machine.devices.push_back({50, 0, 2, 1});  // plays
        return machine;
    }());
    ASSERT_EQ(watch(), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);

    substitute::change_audio([](AudioMachine& m) { m.devices[1].input_streams = 1; });
    EXPECT_EQ(pipe_.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");

    unwatch();
    EXPECT_TRUE(substitute::audio_listeners().empty());
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, WatchTwiceKeepsOneWatcherAndDoesNotDoubleEvents) {
    ASSERT_EQ(watch(1), R"({"id":1,"ok":true,"result":{}})");
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);
    EXPECT_EQ(watch(2), R"({"id":2,"ok":true,"result":{}})");
    EXPECT_EQ(listeners_on_device_list(), 1u);

    substitute::change_audio(start_recording);
    EXPECT_EQ(pipe_.next_line(), RECORDER_EVENT);

    unwatch();
    EXPECT_TRUE(substitute::audio_listeners().empty());
    EXPECT_TRUE(pipe_.rest().empty()) << "an event was doubled, or a second first event written";
}

TEST_F(WatchHandlers, UnwatchWithoutWatchAnswersOk) {
    EXPECT_EQ(unwatch(4), R"({"id":4,"ok":true,"result":{}})");
    EXPECT_FALSE(slot_.has_value());
    EXPECT_TRUE(substitute::audio_calls().empty());
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, SecondUnwatchDoesNothingElse) {
    watch();
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);
    EXPECT_EQ(unwatch(2), R"({"id":2,"ok":true,"result":{}})");
    substitute::clear_audio_calls();
    EXPECT_EQ(unwatch(3), R"({"id":3,"ok":true,"result":{}})");
    EXPECT_TRUE(substitute::audio_calls().empty());
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, WatchAfterUnwatchStartsAfreshWithItsOwnFirstEvent) {
    watch(1);
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);
    unwatch(2);
    EXPECT_EQ(watch(3), R"({"id":3,"ok":true,"result":{}})");
    // Nothing changed, yet the new watcher reports its first snapshot.
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);
    EXPECT_EQ(listeners_on_device_list(), 1u);
    unwatch(4);
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, RefusedDeviceListListenerIsUnsupportedAndLeavesNothingRunning) {
    substitute::fail_audio_call(AudioCall::add_listener, kAudioObjectSystemObject,
                                kAudioHardwarePropertyDevices, substitute::AUDIO_UNKNOWN_PROPERTY);

    EXPECT_EQ(
        watch(5),
        R"({"error":{"code":"unsupported","message":"CoreAudio wouldn't report changes in microphone use"},)"
        R"("id":5,"ok":false})");
    EXPECT_FALSE(slot_.has_value());
    EXPECT_TRUE(substitute::audio_listeners().empty());
    // The thread let go of everything it was given before it reported.
    EXPECT_EQ(output_.use_count(), 1);

    // A later watch tries again from scratch (the refusal was a one-off).
    EXPECT_EQ(watch(6), R"({"id":6,"ok":true,"result":{}})");
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);
    unwatch();
    EXPECT_TRUE(pipe_.rest().empty()) << "the refused watcher wrote an event";
}

TEST_F(WatchHandlers, RefusedNotificationThreadIsUnsupportedAndTriedAgainNextTime) {
    if (substitute::audio_notifications_on_own_thread()) GTEST_SKIP() << "set already in this process";
    substitute::fail_audio_call(AudioCall::set_data, kAudioObjectSystemObject, kAudioHardwarePropertyRunLoop,
                                substitute::AUDIO_ILLEGAL_OPERATION);

    EXPECT_EQ(
        watch(5),
        R"({"error":{"code":"unsupported","message":"CoreAudio wouldn't report changes in microphone use"},)"
        R"("id":5,"ok":false})");
    EXPECT_TRUE(substitute::audio_listeners().empty());

    EXPECT_EQ(watch(6), R"({"id":6,"ok":true,"result":{}})");
    EXPECT_TRUE(substitute::audio_notifications_on_own_thread());
    EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);
    substitute::change_audio(start_recording);
    EXPECT_EQ(pipe_.next_line(), RECORDER_EVENT);
    unwatch();
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, ParamsMakeNoDifference) {
    const JsonValue params[] = {JsonValue(nullptr), JsonValue(JsonArray{1, 2}), JsonValue("x"),
                                JsonValue(JsonObject{{"any", true}}), JsonValue(3.5)};
    for (const JsonValue& p : params) {
        SCOPED_TRACE(to_json(p));
        EXPECT_EQ(watch(7, p), R"({"id":7,"ok":true,"result":{}})");
        EXPECT_EQ(pipe_.next_line(), IDLE_EVENT);
        EXPECT_EQ(watch(8, p), R"({"id":8,"ok":true,"result":{}})");
        EXPECT_EQ(unwatch(9, p), R"({"id":9,"ok":true,"result":{}})");
        EXPECT_EQ(unwatch(10, p), R"({"id":10,"ok":true,"result":{}})");
    }
    EXPECT_TRUE(pipe_.rest().empty());
}

TEST_F(WatchHandlers, NoEventFollowsTheReplyToUnwatch) {
    watch();
    ASSERT_EQ(pipe_.next_line(), IDLE_EVENT);

    // Flip the microphone on and off as fast as possible meanwhile, so that
    // the watcher is busy scanning and writing when it is told to stop.
    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        for (std::uint32_t i = 1; flipping; ++i) {
            substitute::change_audio([i](AudioMachine& m) {
                m.devices[0].running = i % 2;
                if (m.processes.empty()) {
                    m.processes.push_back(AudioProcess{100, 4242, 0, "com.example.recorder"});
                    m.names[4242] = "Recorder";
                }
                m.processes[0].running_input = i % 2;
            });
        }
    });
    std::this_thread::sleep_for(400ms);
    unwatch();
    const std::vector<std::string> before_reply = pipe_.lines_so_far();
    std::this_thread::sleep_for(300ms);
    flipping = false;
    flipper.join();

    EXPECT_TRUE(pipe_.rest().empty()) << "an event was written after the reply";
    EXPECT_TRUE(pipe_.partial().empty());
    for (const std::string& line : before_reply) {
        EXPECT_TRUE(line == IDLE_EVENT || line == RECORDER_EVENT) << line;
    }
}

// The request loop on pipes, run on a thread of the test.
class WatchThroughLoop : public test_support::RequestLoopOnPipes {
protected:
    void send(const std::string& line) { send_bytes(line + "\n"); }

    // Lines up to and including the next response; events before it are
    // returned too.
    std::vector<std::string> lines_through_response() {
        std::vector<std::string> lines;
        while (auto line = output_.next_line()) {
            lines.push_back(*line);
            if (!is_event(*line)) return lines;
        }
        ADD_FAILURE() << "no response came";
        lines.emplace_back();
        return lines;
    }
};

TEST_F(WatchThroughLoop, NoEventLineAfterTheReplyToUnwatch) {
    send(R"({"id":1,"method":"activity.watch"})");
    std::vector<std::string> lines = lines_through_response();
    EXPECT_EQ(lines.back(), R"({"id":1,"ok":true,"result":{}})");

    std::atomic<bool> notifying{true};
    std::thread notifier([&] {
        while (notifying) substitute::notify_audio(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    });
    substitute::change_audio(start_recording);
    std::this_thread::sleep_for(300ms);
    send(R"({"id":2,"method":"activity.unwatch"})");
    lines = lines_through_response();
    EXPECT_EQ(lines.back(), R"({"id":2,"ok":true,"result":{}})");

    // Keep the notifications going a while; then only responses may come.
    std::this_thread::sleep_for(300ms);
    send(R"({"id":3,"method":"nope"})");
    EXPECT_EQ(output_.next_line(),
              R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":3,"ok":false})");
    notifying = false;
    notifier.join();
    end_input();
    ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(output_.rest().empty());
}

TEST_F(WatchThroughLoop, RepliesInOrderAndOneFirstEventPerWatcher) {
    substitute::fail_audio_call(AudioCall::add_listener, kAudioObjectSystemObject,
                                kAudioHardwarePropertyDevices, substitute::AUDIO_BAD_OBJECT);
    send(R"({"id":1,"method":"activity.watch"})");
    send(R"({"id":2,"method":"activity.unwatch"})");
    send(R"({"id":3,"method":"activity.watch","params":"x"})");
    send(R"({"id":4,"method":"activity.watch"})");
    send(R"({"id":5,"method":"activity.unwatch","params":{"a":1}})");
    send(R"({"id":6,"method":"activity.unwatch"})");
    send(R"(["seven","activity.watch"])");
    end_input();
    ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready);

    std::vector<std::string> responses;
    int events = 0;
    for (const std::string& line : output_.rest()) {
        if (is_event(line)) {
            EXPECT_EQ(line, IDLE_EVENT);
            ++events;
        } else {
            responses.push_back(line);
        }
    }
    EXPECT_EQ(
        responses,
        (std::vector<std::string>{
            R"({"error":{"code":"unsupported","message":"CoreAudio wouldn't report changes in microphone use"},)"
            R"("id":1,"ok":false})",
            R"({"id":2,"ok":true,"result":{}})", R"({"id":3,"ok":true,"result":{}})",
            R"({"id":4,"ok":true,"result":{}})", R"({"id":5,"ok":true,"result":{}})",
            R"({"id":6,"ok":true,"result":{}})", R"({"id":"seven","ok":true,"result":{}})"}));
    // One for the watcher of 3 and 4, one for that of "seven", which input's
    // end stopped.
    EXPECT_EQ(events, 2);
}

TEST_F(WatchThroughLoop, EndOfInputWhileWatchingStopsTheWatcherAndWritesNothingMore) {
    send(R"({"id":1,"method":"activity.watch"})");
    std::vector<std::string> lines = lines_through_response();
    if (lines.size() == 1) lines.push_back(output_.next_line().value_or("no event"));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), IDLE_EVENT), lines.end());

    substitute::change_audio(start_recording);
    EXPECT_EQ(output_.next_line(), RECORDER_EVENT);

    end_input();
    ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready) << "the loop did not return";
    EXPECT_TRUE(substitute::audio_listeners().empty());
    EXPECT_TRUE(output_.rest().empty());
}

}  // namespace
}  // namespace sidecar
