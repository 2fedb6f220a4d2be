// A flood of audio notifications while the host reads nothing: the watcher
// is stuck writing its first event and cannot take its signals, yet they
// take no more room than one wake-up, and the stop still gets through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "main/activity_watcher.h"
#include "main/output_pipe.h"
#include "platform/macos/four_char_codes.h"
#include "platform/substitute/audio_model.h"

namespace sidecar {
namespace {

using test_support::OutputPipe;

// Each notification of the substitute comes on a thread of its own, so the
// flood through it is short; the platform's sender then floods on.
constexpr int NOTIFICATIONS = 1'000;
constexpr int WAKE_UPS = 1'000'000;

// A copy of the sender the watcher's source was handed, to look at the
// channel's queue from outside.
std::optional<SignalSender> watched_channel;

Expected<std::unique_ptr<ActivitySource>, std::string> open_and_keep_sender(SignalSender wake) {
    watched_channel.emplace(wake);
    return open_activity_source(std::move(wake));
}

// Fills the pipe, so that the next write to it blocks until it is read.
std::size_t fill(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    std::size_t written = 0;
    for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) written += static_cast<std::size_t>(n);
    fcntl(fd, F_SETFL, flags);
    return written;
}

TEST(WakeFlood, LeavesOneWakeUpWaitingWhileOutputIsStuck) {
    substitute::reset_audio();
    OutputPipe pipe;
    ASSERT_TRUE(pipe.ok());
    const std::size_t filler = fill(pipe.write_fd());
    ASSERT_GT(filler, 0u);
    {
        Expected<ActivityWatcher, std::string> watcher =
            ActivityWatcher::start(std::make_shared<SharedOutput>(pipe.write_fd()), open_and_keep_sender);
        ASSERT_TRUE(watcher.has_value()) << watcher.error();

        // The watcher takes no signal before its first event is out.
        for (int i = 0; i < NOTIFICATIONS; ++i) {
            substitute::notify_audio(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        }
        EXPECT_EQ(watched_channel->waiting(), 1u)
            << "signals waiting after " << NOTIFICATIONS << " notifications";
        for (int i = 0; i < WAKE_UPS; ++i) ASSERT_TRUE(watched_channel->send(Signal::wake));
        EXPECT_EQ(watched_channel->waiting(), 1u) << "signals waiting after " << WAKE_UPS << " more wake-ups";

        // Read on: the first event comes after the filler, and the stop ends
        // the watcher.
        std::thread reader([&] {
            std::string seen;
            while (seen.find('\n') == std::string::npos) {
                const std::optional<std::string> line = pipe.next_line();
                if (!line) break;
                seen += *line + '\n';
            }
            EXPECT_EQ(seen, std::string(filler, 'x') + R"({"active":false,"apps":[],"event":"mic.activity"})"
                                                       "\n");
        });
        reader.join();
        std::move(*watcher).stop();
    }
    EXPECT_FALSE(watched_channel->send(Signal::wake)) << "the watcher is gone";
    watched_channel.reset();
    EXPECT_TRUE(substitute::audio_listeners().empty());
    substitute::reset_audio();
}

}  // namespace
}  // namespace sidecar
