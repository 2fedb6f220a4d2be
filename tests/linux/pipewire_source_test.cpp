// The PipeWire activity source against a private PipeWire and WirePlumber
// (tests/linux/pipewire-session) with real pw-record clients.
#include "platform/linux/pipewire_source.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "linux/pipewire_session.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::PATIENCE;
using testing::PipeWireSession;

// The watcher's settling pause.
constexpr auto SETTLE = std::chrono::milliseconds(150);

// Context switches of this process's thread with the given name, summed
// over both kinds; none when there is no such thread.
std::optional<long> context_switches(const std::string& thread_name) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return std::nullopt;
    std::optional<long> total;
    while (dirent* entry = readdir(tasks)) {
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != thread_name) continue;
        std::ifstream status(task + "/status");
        std::string line;
        long sum = 0;
        while (std::getline(status, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) sum += std::stol(line.substr(std::string(key).size()));
            }
        }
        total = total.value_or(0) + sum;
    }
    closedir(tasks);
    return total;
}

// Whether the thread stays asleep for a whole window. The daemons may still
// be settling (WirePlumber adds its objects for a while after it starts),
// so a few windows are tried; a thread that wakes by itself on any period
// shorter than a window wakes in every one of them.
bool sleeps_through_a_window(const std::string& thread_name, std::chrono::milliseconds window = 2s,
                             int windows = 5) {
    for (int i = 0; i < windows; ++i) {
        std::optional<long> before = context_switches(thread_name);
        if (!before) return false;
        std::this_thread::sleep_for(window);
        if (context_switches(thread_name) == before) return true;
    }
    return false;
}

class PipeWireSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ready()) << session_.logs();
        session_.enter();
        auto [sender, receiver] = make_signal_channel();
        signals_.emplace(std::move(receiver));
        auto opened = PipeWireSource::open(std::move(sender));
        ASSERT_TRUE(opened) << opened.error();
        source_ = std::move(*opened);
    }

    // Waits for a wake-up, then for the settling pause, and takes the
    // snapshot the watcher would take; none when no wake-up came in time.
    std::optional<ActivitySnapshot> snapshot_after_wake(std::chrono::milliseconds patience = PATIENCE) {
        Received<Signal> got = signals_->recv_until(std::chrono::steady_clock::now() + patience);
        if (got.status != RecvStatus::message) return std::nullopt;
        std::this_thread::sleep_for(SETTLE);
        while (signals_->try_recv().status == RecvStatus::message) {
        }
        return source_->snapshot();
    }

    // How many wake-ups are queued now, taking them.
    int drain_wakes() {
        int count = 0;
        while (signals_->try_recv().status == RecvStatus::message) ++count;
        return count;
    }

    // Asks until condition holds, up to PATIENCE.
    static bool eventually(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    static ActivitySnapshot capturing(pid_t pid) {
        return ActivitySnapshot{{AppInfo{static_cast<std::uint32_t>(pid), "pw-record", "pw-record"}}, true};
    }

    PipeWireSession session_;
    std::optional<SignalReceiver> signals_;
    std::unique_ptr<PipeWireSource> source_;
};

TEST_F(PipeWireSourceTest, IdleGraphHasNoCapture) {
    EXPECT_EQ(source_->snapshot(), ActivitySnapshot{});
    EXPECT_TRUE(source_->stats().connected);
    EXPECT_EQ(source_->poll_interval(source_->snapshot()), std::nullopt);
}

TEST_F(PipeWireSourceTest, ReportsAMicrophoneCaptureAndItsEnd) {
    auto recorder = session_.record_microphone();
    ASSERT_TRUE(recorder->started());
    // The wake-up comes when the capture is complete (running, linked, its
    // client known), so one settling pause later it is all there.
    EXPECT_EQ(snapshot_after_wake(), capturing(recorder->pid())) << session_.logs();

    recorder->stop(SIGINT);
    EXPECT_EQ(snapshot_after_wake(), ActivitySnapshot{});
    EXPECT_TRUE(eventually([&] { return source_->stats().bound_proxies == 0; }));
}

TEST_F(PipeWireSourceTest, TwoRecordersAreListedInPidOrder) {
    auto first = session_.record_microphone();
    ASSERT_TRUE(snapshot_after_wake());
    auto second = session_.record_microphone();
    ASSERT_TRUE(eventually([&] { return source_->snapshot().apps.size() == 2; }));
    ActivitySnapshot both = source_->snapshot();
    auto low = std::min(first->pid(), second->pid());
    auto high = std::max(first->pid(), second->pid());
    EXPECT_EQ(both.apps[0].pid, static_cast<std::uint32_t>(low));
    EXPECT_EQ(both.apps[1].pid, static_cast<std::uint32_t>(high));

    first->stop(SIGINT);
    EXPECT_TRUE(eventually([&] { return source_->snapshot() == capturing(second->pid()); }));
}

TEST_F(PipeWireSourceTest, ACaptureOfASinkMonitorIsNotTheMicrophone) {
    auto monitor = session_.record_sink_monitor();
    ASSERT_TRUE(monitor->started());
    // The stream does run; it is only not fed by a microphone.
    ASSERT_TRUE(eventually([&] { return source_->stats().running_streams == 1; })) << session_.logs();
    EXPECT_EQ(source_->snapshot(), ActivitySnapshot{});
    EXPECT_EQ(drain_wakes(), 0);

    auto recorder = session_.record_microphone();
    EXPECT_EQ(snapshot_after_wake(), capturing(recorder->pid()));
    EXPECT_EQ(source_->stats().running_streams, 2u);
}

TEST_F(PipeWireSourceTest, APulseAudioClientIsReportedWithItsOwnPid) {
    ASSERT_TRUE(session_.start_pulse()) << session_.logs();
    auto recorder = session_.record_microphone_through_pulse();
    ASSERT_TRUE(recorder->started());
    // Not the pid of the PulseAudio server that relays it; named as it was
    // started, not after the program its symlink leads to (pacat).
    EXPECT_EQ(snapshot_after_wake(),
              (ActivitySnapshot{
                  {AppInfo{static_cast<std::uint32_t>(recorder->pid()), "parecord", "parecord"}}, true}))
        << session_.logs();
    recorder->stop(SIGINT);
    EXPECT_EQ(snapshot_after_wake(), ActivitySnapshot{});
}

TEST_F(PipeWireSourceTest, AnAlsaClientIsNamedAsItWasStarted) {
    auto recorder = session_.record_microphone_through_alsa();
    ASSERT_TRUE(recorder->started());
    // arecord is a symlink to aplay, which is what the client names.
    EXPECT_EQ(snapshot_after_wake(),
              (ActivitySnapshot{{AppInfo{static_cast<std::uint32_t>(recorder->pid()), "arecord", "arecord"}},
                                true}))
        << session_.logs();
}

TEST_F(PipeWireSourceTest, AJackClientThatRecordsTheMicrophoneIsACapture) {
    // A JACK client's node has no media.class; only its links tell what it
    // records. One that records a sink's monitor is not the microphone.
    auto monitor = session_.record_sink_monitor_through_jack();
    auto recorder = session_.record_microphone_through_jack();
    ASSERT_TRUE(monitor->started() && recorder->started());
    const ActivitySnapshot jack_capture{
        {AppInfo{static_cast<std::uint32_t>(recorder->pid()), "jack_capture", "jack_capture"}}, true};
    EXPECT_EQ(snapshot_after_wake(), jack_capture) << session_.logs();
    EXPECT_TRUE(eventually([&] { return source_->snapshot() == jack_capture; }));

    recorder->stop(SIGINT);
    EXPECT_EQ(snapshot_after_wake(), ActivitySnapshot{});
    EXPECT_EQ(kill(monitor->pid(), 0), 0) << "the monitor's recorder still runs";
    EXPECT_EQ(source_->snapshot(), ActivitySnapshot{});
    EXPECT_TRUE(eventually([&] { return source_->stats().bound_proxies == 0; }))
        << "the monitor's node is never bound, the recorder's node and client let go";
}

TEST_F(PipeWireSourceTest, SurvivesAPipeWireRestart) {
    auto before = session_.record_microphone();
    ASSERT_EQ(snapshot_after_wake(), capturing(before->pid()));

    ASSERT_TRUE(session_.stop_pipewire());
    EXPECT_EQ(snapshot_after_wake(), ActivitySnapshot{});
    // A daemon that is shutting down may still take one more connection.
    ASSERT_TRUE(eventually([&] { return !source_->stats().connected; }));
    std::uint64_t connections_while_down = source_->stats().connections;
    before->wait_exit();  // pw-record ends with its daemon

    ASSERT_TRUE(session_.start_pipewire()) << session_.logs();
    ASSERT_TRUE(eventually([&] { return source_->stats().connected; }));
    EXPECT_GT(source_->stats().connections, connections_while_down);

    auto after = session_.record_microphone();
    EXPECT_EQ(snapshot_after_wake(), capturing(after->pid())) << session_.logs();
}

TEST_F(PipeWireSourceTest, WaitsForTheSocketOnceTheQuickTriesAreSpent) {
    ASSERT_TRUE(session_.stop_pipewire());
    ASSERT_TRUE(eventually([&] { return !source_->stats().connected; }));
    // The quick tries take about three seconds; after them only a slow try
    // every few seconds runs.
    ASSERT_TRUE(eventually([&] { return source_->stats().waiting_for_socket; }));
    EXPECT_TRUE(sleeps_through_a_window(PIPEWIRE_THREAD_NAME, 1s));

    ASSERT_TRUE(session_.start_pipewire()) << session_.logs();
    ASSERT_TRUE(eventually([&] { return source_->stats().connected; }));
    auto recorder = session_.record_microphone();
    EXPECT_EQ(snapshot_after_wake(), capturing(recorder->pid()));
}

TEST_F(PipeWireSourceTest, ADaemonThatDropsEveryConnectionIsNotTriedInATightLoop) {
    ASSERT_TRUE(session_.stop_pipewire());
    ASSERT_TRUE(eventually([&] { return !source_->stats().connected; }));

    // In the daemon's place, a socket that takes every connection and
    // closes it at once, as a daemon that dies right after it starts.
    std::filesystem::path path = session_.directory() / "run" / "pipewire-0";
    std::filesystem::remove(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    int taken = 0;
    auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 50) == 1) {
            int connection = accept(listener, nullptr, nullptr);
            if (connection >= 0) {
                ++taken;
                close(connection);
            }
        }
    }
    close(listener);
    // One round of quick tries (about three seconds), then the wait for the
    // socket; a source that took every connection for a success would have
    // come back hundreds of times.
    EXPECT_GE(taken, 1);
    EXPECT_LE(taken, RECONNECT_TRIES + 1);
    EXPECT_TRUE(source_->stats().waiting_for_socket);
    EXPECT_EQ(source_->snapshot(), ActivitySnapshot{});
}

TEST_F(PipeWireSourceTest, IdleAndSteadyCaptureCostNoWakeUps) {
    EXPECT_TRUE(sleeps_through_a_window(PIPEWIRE_THREAD_NAME)) << "the PipeWire thread woke while idle";
    EXPECT_EQ(drain_wakes(), 0);

    auto recorder = session_.record_microphone();
    ASSERT_EQ(snapshot_after_wake(), capturing(recorder->pid()));
    EXPECT_TRUE(sleeps_through_a_window(PIPEWIRE_THREAD_NAME)) << "the PipeWire thread woke while recording";
    EXPECT_EQ(drain_wakes(), 0);
    EXPECT_EQ(source_->snapshot(), capturing(recorder->pid()));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::size_t threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_F(PipeWireSourceTest, OpeningAgainAndAgainLeavesNothingBehind) {
    auto recorder = session_.record_microphone();
    ASSERT_TRUE(snapshot_after_wake());
    source_.reset();
    const std::size_t descriptors = open_descriptors();
    const std::size_t thread_count = threads();
    for (int i = 0; i < 20; ++i) {
        auto [sender, receiver] = make_signal_channel();
        auto opened = PipeWireSource::open(std::move(sender));
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)->snapshot(), capturing(recorder->pid())) << "the first snapshot is already true";
        EXPECT_EQ((*opened)->stats().bound_proxies, 2u) << "the stream and its client";
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(threads(), thread_count);
}

TEST(PipeWireSourceWithoutDaemon, OpenFailsWithTheText) {
    testing::TempDirectory empty;
    setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    auto [sender, receiver] = make_signal_channel();
    auto opened = PipeWireSource::open(std::move(sender));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), PIPEWIRE_UNAVAILABLE_TEXT);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected) << "nothing keeps the wake sender";
}

// A capture in a child that runs its parent's executable (as a browser's
// audio process and an Electron application's helpers do) belongs to the
// parent; one started from a shell is its own; a source not asked names
// no responsible process.
TEST_F(PipeWireSourceTest, ACaptureBelongsToTheTopmostAncestorRunningItsExecutable) {
    using testing::ChildOptions;
    using testing::ChildProcess;
    source_->set_responsible_lookup(true);
    ChildProcess forked({CAPTURE_HELPER, "--fork", testing::TEST_MICROPHONE},
                        ChildOptions{session_.environment(), false, {}});
    ASSERT_TRUE(forked.started());
    const auto parent = static_cast<std::uint32_t>(forked.pid());
    ActivitySnapshot seen;
    ASSERT_TRUE(eventually([&] {
        seen = source_->snapshot();
        return seen.apps.size() == 1;
    })) << "the child's capture was not seen";
    const AppInfo& capture = seen.apps[0];
    EXPECT_NE(capture.pid, parent) << "the parent records nothing itself";
    EXPECT_EQ(capture.name, "capture-helper");
    EXPECT_EQ(capture.responsible, (ProcessIdentity{parent, "capture-helper", "capture-helper"}));

    source_->set_responsible_lookup(false);
    EXPECT_EQ(source_->snapshot().apps.at(0).responsible, std::nullopt);
    forked.stop(SIGTERM);
    ASSERT_TRUE(eventually([&] { return source_->snapshot().apps.empty(); }));

    // "; true" keeps the shell from handing its process over to pw-record.
    source_->set_responsible_lookup(true);
    ChildProcess shell(
        {"sh", "-c", std::string("pw-record --target ") + testing::TEST_MICROPHONE + " /dev/null; true"},
        ChildOptions{session_.environment(), false, {}});
    ASSERT_TRUE(eventually([&] {
        seen = source_->snapshot();
        return seen.apps.size() == 1;
    })) << "the shell's recorder was not seen";
    const AppInfo& recorder = seen.apps[0];
    EXPECT_NE(recorder.pid, static_cast<std::uint32_t>(shell.pid()));
    EXPECT_EQ(recorder.responsible, (ProcessIdentity{recorder.pid, recorder.appId, recorder.name}));
}

}  // namespace
}  // namespace sidecar
