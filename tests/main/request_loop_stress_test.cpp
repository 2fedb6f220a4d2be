// Ten thousand requests written to the request loop at once while the audio
// machine keeps changing and the watcher keeps writing mic.activity events:
// every reply comes, exact and in the order of the requests, every line is
// whole, and nothing follows the reply to the final unwatch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "support/write_all.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using substitute::AudioMachine;
using substitute::AudioProcess;
using substitute::IDLE_INPUT_DEVICE;
using test_support::OutputPipe;

constexpr int REQUESTS = 10'000;

constexpr const char* IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";
constexpr const char* RECORDER_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.recorder","name":"Recorder","pid":4242}],)"
    R"("event":"mic.activity"})";

struct Exchange {
    std::string request;
    std::string reply;
};

// Requests of three kinds in turn: a handshake, an unknown method and a line
// that does not decode.
Exchange exchange(int i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
        case 0:
            return {
                R"({"id":)" + n + R"(,"method":"hello"})",
                R"({"id":)" + n +
                    R"(,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1}})"};
        case 1:
            return {R"({"id":"r)" + n + R"(","method":"nope"})",
                    R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":"r)" + n +
                        R"(","ok":false})"};
        default: {
            const std::string line = "[" + n + "]";
            return {line,
                    R"({"error":{"code":"bad_request","message":"Not a request: invalid length 1, expected )"
                    R"(struct Request with 3 elements at line 1 column )" +
                        std::to_string(line.size()) + R"("},"id":null,"ok":false})"};
        }
    }
}


TEST(RequestLoopStress, TenThousandRequestsAtOnceWhileEventsFlow) {
    AudioMachine machine = substitute::idle_audio_machine();
    machine.processes.push_back(AudioProcess{100, 4242, 0, "com.example.recorder"});
    machine.names[4242] = "Recorder";
    substitute::reset_audio(machine);

    OutputPipe output;
    ASSERT_TRUE(output.ok());
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    std::future<void> loop =
        std::async(std::launch::async, [&] { run_request_loop(input[0], output.write_fd()); });

    // Each event makes the microphone change hands again, so that events keep
    // coming, one per settling pause, for as long as the replies take.
    const auto set_recording = [](bool recording) {
        substitute::change_audio([recording](AudioMachine& m) {
            m.devices[0].running = recording;
            m.processes[0].running_input = recording;
        });
    };
    write_all(input[1], std::string(R"({"id":"watch","method":"activity.watch"})") + "\n");
    int events = 0;
    for (bool replied = false; !replied || events == 0;) {
        const std::optional<std::string> line = output.next_line();
        ASSERT_TRUE(line.has_value()) << "no reply to activity.watch, or no first event";
        if (*line == IDLE_EVENT) {
            ++events;
        } else {
            ASSERT_EQ(*line, R"({"id":"watch","ok":true,"result":{}})");
            replied = true;
        }
    }
    set_recording(true);

    // Notifications without a change, all the time.
    std::atomic<bool> storming{true};
    std::thread storm([&] {
        while (storming) {
            substitute::notify_audio(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
            std::this_thread::sleep_for(1ms);
        }
    });

    std::vector<std::string> replies;
    std::string batch;
    for (int i = 0; i < REQUESTS; ++i) {
        Exchange e = exchange(i);
        batch += e.request + "\n";
        replies.push_back(std::move(e.reply));
    }
    batch += R"({"id":"unwatch","method":"activity.unwatch"})"
             "\n";
    replies.emplace_back(R"({"id":"unwatch","ok":true,"result":{}})");
    std::thread writer([&] { write_all(input[1], batch); });

    std::size_t answered = 0;
    int events_between_replies = 0;
    while (answered < replies.size()) {
        const std::optional<std::string> line = output.next_line();
        if (!line) {
            ADD_FAILURE() << "reply " << answered << " never came";
            break;
        }
        if (*line == IDLE_EVENT || *line == RECORDER_EVENT) {
            ++events;
            if (answered > 0) ++events_between_replies;
            set_recording(*line == IDLE_EVENT);
            continue;
        }
        if (*line != replies[answered]) {
            ADD_FAILURE() << "reply " << answered << " is " << *line << "\n  not " << replies[answered];
            break;
        }
        ++answered;
        // A host that reads no faster than about 16 lines a millisecond, so
        // that the replies take longer than several settling pauses.
        if (answered % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    storming = false;
    storm.join();
    writer.join();
    close(input[1]);
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready) << "the loop did not return";
    close(input[0]);

    EXPECT_EQ(answered, replies.size());
    EXPECT_TRUE(output.rest().empty()) << "a line after the reply to activity.unwatch";
    EXPECT_TRUE(output.partial().empty());
    EXPECT_TRUE(substitute::audio_listeners().empty());
    EXPECT_GE(events_between_replies, 1) << events << " events, none of them among the replies";
    substitute::reset_audio();
}

}  // namespace
}  // namespace sidecar
