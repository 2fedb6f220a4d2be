// Memory running out on the watcher thread: whichever allocation of a scan
// or of its event fails, the event still comes (after the settling pause),
// once, and the stop still ends the loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/watch_loop.h"
#include "memory/allocation_faults.h"
#include "protocol/output.h"

namespace sidecar {
namespace {

using test_support::AllocationFaults;

constexpr const char* RECORDING_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.recorder","name":"Recorder","pid":4242}],)"
    R"("event":"mic.activity"})";

// Always the same capture, built anew on every scan, as a platform does.
class RecordingSource : public ActivitySource {
public:
    ActivitySnapshot snapshot() override {
        return {{AppInfo{4242, std::string("com.example.recorder"), std::string("Recorder")}}, true};
    }
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot&) const override {
        return std::nullopt;
    }
};

struct WatchRun {
    std::string written;
    std::size_t allocations = 0;
    std::size_t failures = 0;
};

// Runs the loop on a thread of its own with faults armed there, until its
// first line has come, then stops it.
WatchRun run_watch(std::size_t fail_at) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    SharedOutput output(fds[1]);
    RecordingSource source;
    std::pair<SignalSender, SignalReceiver> channel = make_signal_channel();
    SignalSender& sender = channel.first;
    SignalReceiver& receiver = channel.second;
    WatchRun run;
    std::thread loop([&, fail_at] {
        const AllocationFaults faults = AllocationFaults::fail_only(fail_at);
        run_watch_loop(source, receiver, output);
        run.allocations = faults.allocations();
        run.failures = faults.failures();
    });
    // Bounded, so that a loop that never writes fails instead of hanging.
    pollfd readable{fds[0], POLLIN, 0};
    if (poll(&readable, 1, 20'000) == 1) {
        sender.send(Signal::stop);
    }
    loop.join();
    close(fds[1]);
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        run.written.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    return run;
}

TEST(WatchLoopMemory, AnyFailedAllocationOfAScanOrItsEventDelaysTheEventOnly) {
    const WatchRun clean = run_watch(0);
    ASSERT_EQ(clean.written, std::string(RECORDING_EVENT) + "\n");
    ASSERT_GT(clean.allocations, 0u);
    for (std::size_t n = 1; n <= clean.allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(clean.allocations));
        const WatchRun run = run_watch(n);
        EXPECT_EQ(run.failures, 1u);
        EXPECT_EQ(run.written, std::string(RECORDING_EVENT) + "\n");
    }
}

}  // namespace
}  // namespace sidecar
