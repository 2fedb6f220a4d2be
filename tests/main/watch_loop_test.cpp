// The watcher loop against a scripted source: when it scans, what it writes,
// and when it ends. The tests step the loop by waiting on the source's calls
// rather than on the clock.
#include "main/watch_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/json_writer.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that only fail when the loop is broken.
constexpr auto PATIENCE = 20s;

ActivitySnapshot idle() {
    return {};
}
ActivitySnapshot capturing(std::vector<AppInfo> apps) {
    return {std::move(apps), true};
}

// The line of a snapshot's event, for cases whose exact bytes are shown by
// the tests that spell them out.
std::string event_line(const ActivitySnapshot& snapshot) {
    return to_json(activity_event(snapshot));
}

// An ActivitySource that plays a script: scan n (counted from 1) returns
// the n-th snapshot, or the last one once the script has run out, and
// poll_interval after it the n-th interval (none once they have run out).
// It counts calls, can run a hook inside poll_interval (just before the
// loop waits) and can hold a scan until the test releases it.
class ScriptedSource : public ActivitySource {
public:
    explicit ScriptedSource(std::vector<ActivitySnapshot> snapshots,
                            std::vector<std::optional<std::chrono::milliseconds>> intervals = {})
        : snapshots_(std::move(snapshots)), intervals_(std::move(intervals)) {}

    ActivitySnapshot snapshot() override {
        std::unique_lock lock(mutex_);
        const int n = ++scans_;
        scan_times_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_scans_.count(n); });
        return snapshots_[std::min<std::size_t>(n, snapshots_.size()) - 1];
    }

    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot&) const override {
        std::function<void()> hook;
        std::optional<std::chrono::milliseconds> interval;
        {
            std::lock_guard lock(mutex_);
            const int n = ++polls_;
            if (auto it = hooks_.find(n); it != hooks_.end()) hook = it->second;
            if (static_cast<std::size_t>(n) <= intervals_.size()) interval = intervals_[n - 1];
        }
        if (hook) hook();
        {
            std::lock_guard lock(mutex_);
            ++polls_done_;
        }
        changed_.notify_all();
        return interval;
    }

    // Runs hook on the loop's thread inside the n-th poll_interval call.
    void on_poll(int n, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_[n] = std::move(hook);
    }

    // Makes the n-th scan wait in snapshot() until release_scan(n).
    void hold_scan(int n) {
        std::lock_guard lock(mutex_);
        held_scans_[n] = true;
    }
    void release_scan(int n) {
        {
            std::lock_guard lock(mutex_);
            held_scans_.erase(n);
        }
        changed_.notify_all();
    }

    // Waits until the n-th scan has begun.
    bool wait_for_scan(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, PATIENCE, [&] { return scans_ >= n; });
    }

    // Waits until the n-th poll_interval call (hook included) has returned,
    // that is, until the loop is about to wait after scan n.
    bool wait_for_poll(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, PATIENCE, [&] { return polls_done_ >= n; });
    }

    int scans() const {
        std::lock_guard lock(mutex_);
        return scans_;
    }

    // When the n-th scan began; only after wait_for_scan(n).
    std::chrono::steady_clock::time_point scan_started_at(int n) const {
        std::lock_guard lock(mutex_);
        return scan_times_.at(static_cast<std::size_t>(n) - 1);
    }

private:
    const std::vector<ActivitySnapshot> snapshots_;
    const std::vector<std::optional<std::chrono::milliseconds>> intervals_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int scans_ = 0;
    mutable int polls_ = 0;
    mutable int polls_done_ = 0;
    std::map<int, std::function<void()>> hooks_;
    std::map<int, bool> held_scans_;
    std::vector<std::chrono::steady_clock::time_point> scan_times_;
};

// Runs the loop on its own thread against a source, writing into a pipe.
class WatchLoop : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        output_.emplace(write_fd_);
        auto channel = make_signal_channel();
        sender_.emplace(std::move(channel.first));
        receiver_.emplace(std::move(channel.second));
    }

    void TearDown() override {
        if (thread_.joinable()) {
            if (sender_) sender_->send(Signal::stop);
            thread_.join();
        }
        if (write_fd_ >= 0) close(write_fd_);
        close(read_fd_);
    }

    void start(ActivitySource& source) {
        thread_ = std::thread([this, &source] {
            run_watch_loop(source, *receiver_, *output_);
            {
                std::lock_guard lock(mutex_);
                ended_ = true;
            }
            ended_changed_.notify_all();
        });
    }

    void send(Signal message) { ASSERT_TRUE(sender_->send(message)); }

    // Whether the loop returned by itself within the bound.
    bool ends_by_itself() {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, PATIENCE, [&] { return ended_; });
    }

    bool has_ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // Stops the loop, waits for it and returns every line it wrote.
    std::vector<std::string> stop_and_collect() {
        if (sender_) sender_->send(Signal::stop);
        thread_.join();
        return collect();
    }

    // Waits for the loop (which must be ending) and returns its lines.
    std::vector<std::string> collect() {
        if (thread_.joinable()) thread_.join();
        close(write_fd_);
        write_fd_ = -1;
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(read_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(bytes.substr(start, end - start));
        }
        EXPECT_EQ(start, bytes.size()) << "a partial line was written";
        return lines;
    }

    int read_fd_ = -1;
    int write_fd_ = -1;
    std::optional<SharedOutput> output_;
    std::optional<SignalSender> sender_;
    std::optional<SignalReceiver> receiver_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

constexpr const char* IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";

TEST_F(WatchLoop, WritesTheFirstSnapshotAtOnceEvenWhenIdle) {
    ScriptedSource source({idle()});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));

    EXPECT_EQ(stop_and_collect(), std::vector<std::string>{IDLE_EVENT});
}

TEST_F(WatchLoop, WritesTheAppsInTheSnapshotsOrderWithTheirKeysSorted) {
    ScriptedSource source({capturing({{12, "com.example.rec", "Rec"}, {4294967295u, "b\"q", "b\"q"}})});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));

    EXPECT_EQ(stop_and_collect(),
              std::vector<std::string>{R"({"active":true,"apps":[{"appId":"com.example.rec","name":"Rec",)"
                                       R"("pid":12},{"appId":"b\"q","name":"b\"q","pid":4294967295}],)"
                                       R"("event":"mic.activity"})"});
}

// A source whose first scan finds no memory.
class StarvedOnceSource : public ScriptedSource {
public:
    using ScriptedSource::ScriptedSource;
    ActivitySnapshot snapshot() override {
        ActivitySnapshot taken = ScriptedSource::snapshot();
        if (scans() == 1) throw std::bad_alloc();
        return taken;
    }
};

TEST_F(WatchLoop, AScanThatRunsOutOfMemoryIsTriedAgainAfterThePause) {
    StarvedOnceSource source({idle()});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));

    EXPECT_EQ(source.scans(), 2);
    EXPECT_GE(source.scan_started_at(2) - source.scan_started_at(1), SETTLE_DELAY);
    EXPECT_EQ(stop_and_collect(), std::vector<std::string>{IDLE_EVENT});
}

TEST_F(WatchLoop, StopDuringTheRetryAfterAStarvedScanEndsIt) {
    StarvedOnceSource source({idle()});
    source.hold_scan(1);
    start(source);
    ASSERT_TRUE(source.wait_for_scan(1));
    send(Signal::stop);
    source.release_scan(1);

    ASSERT_TRUE(ends_by_itself());
    EXPECT_EQ(source.scans(), 1);
    EXPECT_TRUE(collect().empty());
}

TEST_F(WatchLoop, StopWhileWaitingEndsWithoutAnotherScan) {
    ScriptedSource source({idle(), capturing({{1, "a", "a"}})});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));
    send(Signal::stop);

    ASSERT_TRUE(ends_by_itself());
    EXPECT_EQ(source.scans(), 1);
    EXPECT_EQ(collect(), std::vector<std::string>{IDLE_EVENT});
}

TEST_F(WatchLoop, EndsWhenEverySenderIsGone) {
    ScriptedSource source({idle()});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));
    sender_.reset();

    ASSERT_TRUE(ends_by_itself());
    EXPECT_EQ(source.scans(), 1);
}

TEST_F(WatchLoop, WakeUpThenEverySenderGoneScansOnceMoreAndEnds) {
    ScriptedSource source({idle(), capturing({{1, "a", "a"}})});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));
    send(Signal::wake);
    sender_.reset();

    ASSERT_TRUE(ends_by_itself());
    EXPECT_EQ(source.scans(), 2);
    EXPECT_EQ(collect().size(), 2u);
}

// A wake-up followed by a second snapshot: whether that one is written.
struct ChangeCase {
    const char* name;
    ActivitySnapshot first;
    ActivitySnapshot second;
    bool written;

    friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class WatchLoopChange : public WatchLoop, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WatchLoopChange, WritesOnlySnapshotsThatDiffer) {
    const ChangeCase& c = GetParam();
    ScriptedSource source({c.first, c.second});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));
    send(Signal::wake);
    ASSERT_TRUE(source.wait_for_poll(2));

    std::vector<std::string> expected{event_line(c.first)};
    if (c.written) expected.push_back(event_line(c.second));
    EXPECT_EQ(stop_and_collect(), expected);
    EXPECT_EQ(source.scans(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, WatchLoopChange,
    ::testing::Values(
        ChangeCase{"unchanged_idle", idle(), idle(), false},
        ChangeCase{"unchanged_apps", capturing({{5, "a", "A"}}), capturing({{5, "a", "A"}}), false},
        ChangeCase{"becomes_active", idle(), capturing({{5, "a", "A"}}), true},
        ChangeCase{"becomes_idle", capturing({{5, "a", "A"}}), idle(), true},
        ChangeCase{"active_device_without_apps", idle(), ActivitySnapshot{{}, true}, true},
        ChangeCase{"app_added_still_active", capturing({{5, "a", "A"}}),
                   capturing({{5, "a", "A"}, {6, "b", "B"}}), true},
        ChangeCase{"only_app_id_changes", capturing({{5, "a", "A"}}), capturing({{5, "a2", "A"}}), true},
        ChangeCase{"only_name_changes", capturing({{5, "a", "A"}}), capturing({{5, "a", "A2"}}), true},
        ChangeCase{"only_pid_changes", capturing({{5, "a", "A"}}), capturing({{7, "a", "A"}}), true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(WatchLoop, BurstOfWakeUpsGivesOneScan) {
    ScriptedSource source({idle(), capturing({{3, "c", "c"}})});
    // Queued while the loop is about to wait: one is taken by the wait, the
    // rest must be drained after the settling pause.
    source.on_poll(1, [this] {
        for (int i = 0; i < 25; ++i) sender_->send(Signal::wake);
    });
    start(source);
    ASSERT_TRUE(source.wait_for_poll(2));

    const std::vector<std::string> lines = stop_and_collect();
    EXPECT_EQ(source.scans(), 2);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(WatchLoop, WakeUpIsFollowedByTheSettlingPauseBeforeTheScan) {
    ScriptedSource source({idle()});
    std::chrono::steady_clock::time_point woken;
    source.on_poll(1, [&] {
        woken = std::chrono::steady_clock::now();
        sender_->send(Signal::wake);
    });
    start(source);
    ASSERT_TRUE(source.wait_for_scan(2));

    EXPECT_GE(source.scan_started_at(2) - woken, SETTLE_DELAY);
    stop_and_collect();
}

TEST_F(WatchLoop, StopFoundWhileDrainingEndsWithoutAnotherScan) {
    ScriptedSource source({idle(), capturing({{3, "c", "c"}})});
    source.on_poll(1, [this] {
        sender_->send(Signal::wake);
        sender_->send(Signal::wake);
        sender_->send(Signal::stop);
        sender_->send(Signal::wake);
    });
    start(source);

    ASSERT_TRUE(ends_by_itself());
    EXPECT_EQ(source.scans(), 1);
    EXPECT_EQ(collect(), std::vector<std::string>{IDLE_EVENT});
}

TEST_F(WatchLoop, StopDuringAScanLetsItFinishAndWriteThenEnds) {
    ScriptedSource source({idle(), capturing({{3, "c", "c"}}), idle()});
    source.hold_scan(2);
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));
    send(Signal::wake);
    ASSERT_TRUE(source.wait_for_scan(2));
    send(Signal::stop);
    EXPECT_FALSE(has_ended());
    source.release_scan(2);

    ASSERT_TRUE(ends_by_itself());
    EXPECT_EQ(source.scans(), 2);
    const std::vector<std::string> lines = collect();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], event_line(capturing({{3, "c", "c"}})));
}

TEST_F(WatchLoop, RescansWhenThePollIntervalPassesWithoutAWakeUp) {
    // Scan 1 asks to be repeated after 20 ms; scan 2 asks for nothing.
    ScriptedSource source({capturing({{3, "c", "c"}}), idle()}, {20ms, std::nullopt});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(2));
    // Without an interval the loop waits for a wake-up only.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(source.scans(), 2);

    const std::vector<std::string> lines = stop_and_collect();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], IDLE_EVENT);
}

TEST_F(WatchLoop, IntervalBeyondTheClocksRangeWaitsForAWakeUp) {
    ScriptedSource source({idle()}, {std::chrono::milliseconds::max(), std::nullopt});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(1));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(source.scans(), 1);

    send(Signal::wake);
    ASSERT_TRUE(source.wait_for_poll(2));
    stop_and_collect();
    EXPECT_EQ(source.scans(), 2);
}

TEST_F(WatchLoop, ZeroIntervalRescansWithoutAWakeUp) {
    ScriptedSource source({idle()}, {0ms, std::chrono::milliseconds(-5), std::nullopt});
    start(source);
    ASSERT_TRUE(source.wait_for_poll(3));
    stop_and_collect();
    EXPECT_EQ(source.scans(), 3);
}

TEST(ActivityEvent, IdleSnapshotIsTheBareEvent) {
    EXPECT_EQ(activity_event(idle()), JsonValue(JsonObject{{"active", JsonValue(false)},
                                                           {"apps", JsonValue(JsonArray{})},
                                                           {"event", JsonValue("mic.activity")}}));
}

}  // namespace
}  // namespace sidecar
