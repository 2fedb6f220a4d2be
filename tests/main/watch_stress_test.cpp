// Many watch and unwatch cycles through the request loop while the audio
// machine fires notifications as fast as it can: every response arrives, in
// order, every line is whole, and no event slips out while watching is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/output_pipe.h"
#include "main/request_loop.h"
#include "platform/macos/four_char_codes.h"
#include "platform/substitute/audio_model.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using substitute::AudioMachine;
using substitute::AudioProcess;
using substitute::IDLE_INPUT_DEVICE;
using test_support::OutputPipe;

constexpr int MAX_CYCLES = 60;
constexpr auto TIME_BUDGET = 3s;

constexpr const char* IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";
constexpr const char* RECORDER_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.recorder","name":"Recorder","pid":4242}],)"
    R"("event":"mic.activity"})";

bool is_event(const std::string& line) { return line == IDLE_EVENT || line == RECORDER_EVENT; }

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An ok response starts with its id; an error response ends with it.
bool is_response_to(const std::string& line, int id) {
    const std::string text = std::to_string(id);
    return line.rfind(R"({"id":)" + text + ",", 0) == 0 ||
           (line.rfind(R"({"error":{)", 0) == 0 && ends_with(line, R"(,"id":)" + text + R"(,"ok":false})"));
}

// Runs the request loop on pipes and a storm of notifications beside it;
// whatever happens in the test, both are ended before it returns.
class WatchStress : public ::testing::Test {
protected:
    void SetUp() override {
        AudioMachine machine = substitute::idle_audio_machine();
        machine.processes.push_back(AudioProcess{100, 4242, 0, "com.example.recorder"});
        machine.names[4242] = "Recorder";
        substitute::reset_audio(machine);

        ASSERT_TRUE(output.ok());
        ASSERT_EQ(pipe(input), 0);
        loop = std::async(std::launch::async, [this] { run_request_loop(input[0], output.write_fd()); });
        storm = std::thread([this] {
            for (std::uint32_t i = 0; storming; ++i) {
                substitute::notify_audio(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
                substitute::notify_audio(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
                if (i % 16 == 0) {
                    substitute::change_audio([i](AudioMachine& m) {
                        m.devices[0].running = (i / 16) % 2;
                        m.processes[0].running_input = (i / 16) % 2;
                    });
                }
            }
        });
    }

    void TearDown() override {
        stop_storm();
        end_input();
        if (loop.valid()) loop.wait();
        if (input[0] >= 0) close(input[0]);
        substitute::reset_audio();
    }

    void stop_storm() {
        storming = false;
        if (storm.joinable()) storm.join();
    }

    void end_input() {
        if (input[1] >= 0) close(input[1]);
        input[1] = -1;
    }

    OutputPipe output;
    int input[2] = {-1, -1};
    std::future<void> loop;
    std::atomic<bool> storming{true};
    std::thread storm;
};

TEST_F(WatchStress, CyclesUnderANotificationStormKeepEveryResponseInOrder) {
    const auto started = std::chrono::steady_clock::now();
    int cycles = 0;
    for (; cycles < MAX_CYCLES && std::chrono::steady_clock::now() - started < TIME_BUDGET; ++cycles) {
        SCOPED_TRACE("cycle " + std::to_string(cycles));
        const int base = cycles * 10;
        // The requests of one cycle; the second watch and the second
        // unwatch must change nothing.
        std::vector<std::string> requests = {
            R"({"id":)" + std::to_string(base) + R"(,"method":"activity.watch"})",
            R"({"id":)" + std::to_string(base + 1) + R"(,"method":"hello"})",
            R"({"id":)" + std::to_string(base + 2) + R"(,"method":"activity.watch","params":[1]})",
            R"({"id":)" + std::to_string(base + 3) + R"(,"method":"activity.unwatch"})",
            R"({"id":)" + std::to_string(base + 4) + R"(,"method":"activity.unwatch"})",
            R"({"id":)" + std::to_string(base + 5) + R"(,"method":"nope"})",
        };
        // The watch half, then (after a pause of a few milliseconds that
        // varies, so that the stop meets the watcher waiting, settling or
        // scanning) the unwatch half.
        bool watching_off = false;  // the first unwatch has been answered
        int answered = 0;
        for (const int half_end : {3, 6}) {
            std::string batch;
            for (int i = answered; i < half_end; ++i) batch += requests[i] + "\n";
            ASSERT_EQ(write(input[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
            while (answered < half_end) {
                std::optional<std::string> line = output.next_line();
                ASSERT_TRUE(line.has_value()) << "response " << answered << " never came";
                if (is_event(*line)) {
                    EXPECT_FALSE(watching_off) << "event after the reply to unwatch";
                    continue;
                }
                ASSERT_TRUE(is_response_to(*line, base + answered)) << *line;
                if (answered == 0 || answered == 2 || answered == 3 || answered == 4) {
                    EXPECT_EQ(*line, R"({"id":)" + std::to_string(base + answered) + R"(,"ok":true,"result":{}})");
                }
                if (answered == 3) watching_off = true;
                ++answered;
            }
            if (half_end == 3) std::this_thread::sleep_for(std::chrono::milliseconds(cycles % 7 * 30));
        }
    }
    EXPECT_GE(cycles, 3);
    RecordProperty("cycles", cycles);

    stop_storm();
    end_input();
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready) << "the loop did not return";
    EXPECT_TRUE(output.rest().empty());
    EXPECT_TRUE(output.partial().empty());
    EXPECT_TRUE(substitute::audio_listeners().empty());
}

}  // namespace
}  // namespace sidecar
