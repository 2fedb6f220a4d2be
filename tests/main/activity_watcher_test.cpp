// Starting and stopping a watcher thread, with stand-in sources in place of
// the platform's: what start returns for each way an open can go, where the
// source is opened and destroyed, and that the thread is always ended by
// stop, by destruction or by itself.
#include "main/activity_watcher.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "sanitized_build.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

// What the last stand-in saw; openers are plain functions.
std::atomic<int> scans{0};
// Read on the watcher thread during a scan, hence atomic; a test that wants the first scan to fail
// sets it before start.
std::atomic<bool> throw_on_scan{false};
std::atomic<bool> source_destroyed{false};
std::thread::id opened_on;
// Not atomic: it is written before source_destroyed is set, so read it only after seeing that flag
// true or after stop has returned.
std::thread::id destroyed_on;
// Optional because a sender exists only once an opener has been handed one. A second start
// replaces the first watcher's sender.
std::optional<SignalSender> kept_wake;

class StandInSource : public ActivitySource {
public:
    ActivitySnapshot snapshot() override {
        // Counted before the throw, so a failing scan counts too.
        ++scans;
        if (throw_on_scan) throw std::runtime_error("scan failed");
        return {};
    }
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot&) const override {
        // No interval, so that signals alone cause further scans; a timed rescan would upset the
        // test that expects exactly one.
        return std::nullopt;
    }
    ~StandInSource() override {
        std::this_thread::sleep_for(20ms);  // stop must wait for this
        destroyed_on = std::this_thread::get_id();
        source_destroyed = true;
    }
};

Expected<std::unique_ptr<ActivitySource>, std::string> refuse(SignalSender) {
    opened_on = std::this_thread::get_id();
    return unexpected(std::string("no microphone here"));
}

Expected<std::unique_ptr<ActivitySource>, std::string> open_stand_in(SignalSender wake) {
    opened_on = std::this_thread::get_id();
    kept_wake.emplace(std::move(wake));
    return std::unique_ptr<ActivitySource>(std::make_unique<StandInSource>());
}

// Polls every millisecond for up to 20 seconds. The check after the loop catches a condition that
// came true during the last sleep.
bool wait_until(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

#ifdef __linux__
// The threads of this process, as the kernel lists them.
int thread_count() {
    // Counts the numeric entries, one per thread, and skips "." and "..": five entries mean three
    // threads. A directory that cannot be opened gives 0.
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}
#endif

class ActivityWatcherStart : public ::testing::Test {
protected:
    void SetUp() override {
        // These globals outlive each test, so what the previous one left must be cleared before a
        // new watcher starts.
        scans = 0;
        throw_on_scan = false;
        source_destroyed = false;
        opened_on = {};
        destroyed_on = {};
    }
    void TearDown() override { kept_wake.reset(); }

    // Starts with a single owner, so a later use_count() of 1 shows that the watcher has given up
    // its share.
    std::shared_ptr<SharedOutput> output_ = std::make_shared<SharedOutput>(-1);
};

TEST_F(ActivityWatcherStart, RefusedOpenReturnsItsTextAndMakesNoThread) {
#ifdef __linux__
    const int threads_before = thread_count();
#endif
    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, refuse);

    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "no microphone here");
    EXPECT_EQ(opened_on, std::this_thread::get_id());
    EXPECT_EQ(output_.use_count(), 1);
#ifdef __linux__
    EXPECT_EQ(thread_count(), threads_before);
#endif
}

TEST_F(ActivityWatcherStart, OpensOnTheCallersThreadAndTheSourceWakesTheLoop) {
    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, open_stand_in);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(opened_on, std::this_thread::get_id());
    // Waiting for the initial scan first means that the second one can be put down to the wake
    // sent below.
    ASSERT_TRUE(wait_until([] { return scans >= 1; }));

    // The sender the opener was handed reaches the loop.
    ASSERT_TRUE(kept_wake->send(Signal::wake));
    EXPECT_TRUE(wait_until([] { return scans >= 2; }));

    std::move(*started).stop();
    // Checked without waiting: the source's destructor sleeps 20 ms, so a stop that returned
    // before the thread ended would find the flag still false.
    EXPECT_TRUE(source_destroyed);
    EXPECT_NE(destroyed_on, std::this_thread::get_id()) << "the source belongs to the watcher thread";
}

TEST_F(ActivityWatcherStart, StopSendsTheStopAndWaitsForTheThreadToEnd) {
    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, open_stand_in);
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(wait_until([] { return scans >= 1; }));
    EXPECT_FALSE(source_destroyed);

    std::move(*started).stop();
    EXPECT_TRUE(source_destroyed);
    EXPECT_EQ(scans, 1) << "the stop is not a wake-up";
    EXPECT_EQ(output_.use_count(), 1);
    EXPECT_FALSE(kept_wake->send(Signal::wake)) << "the watcher's receiver is gone";
}

TEST_F(ActivityWatcherStart, StopOfAThreadThatEndedByItselfReturns) {
    throw_on_scan = true;
    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, open_stand_in);
    ASSERT_TRUE(started.has_value());
    // What escaped the scan ended the thread, and the source with it.
    ASSERT_TRUE(wait_until([] { return source_destroyed.load(); }));
    EXPECT_EQ(output_.use_count(), 1);

    // Nothing is checked afterwards; the test passes if stop returns rather than hanging or
    // failing on a finished thread.
    std::move(*started).stop();
}

TEST_F(ActivityWatcherStart, DestroyingAWatcherThatWasNotStoppedStopsIt) {
    {
        // The inner scope ends the watcher's life before the check, so its destructor alone must
        // have ended the thread and waited for it.
        Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, open_stand_in);
        ASSERT_TRUE(started.has_value());
    }
    EXPECT_TRUE(source_destroyed);
}

TEST_F(ActivityWatcherStart, AssigningOverARunningWatcherStopsIt) {
    Expected<ActivityWatcher, std::string> first = ActivityWatcher::start(output_, open_stand_in);
    ASSERT_TRUE(first.has_value());
    Expected<ActivityWatcher, std::string> second = ActivityWatcher::start(output_, open_stand_in);
    ASSERT_TRUE(second.has_value());

    // Both watchers are live here. Clearing the flag ties the next check to the assignment, which
    // must end the first thread before taking over the second; the stop below then ends that one.
    source_destroyed = false;
    *first = std::move(*second);
    EXPECT_TRUE(source_destroyed);
    std::move(*first).stop();
}

#if defined(__linux__) && !defined(SIDECAR_SANITIZED)
#define SIDECAR_CAN_STARVE_THREADS 1
#endif

#ifdef SIDECAR_CAN_STARVE_THREADS
// Caps the address space just above what the process uses, so that no new
// thread stack fits.
void leave_no_room_for_a_thread() {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The first field of statm is the total virtual size in pages, the same measure RLIMIT_AS
        // limits.
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // Leaves 1 MiB of headroom: 50,000 pages of 4,096 bytes are 204,800,000 bytes in use and give
    // a cap of 205,848,576. The hard limit is lowered too, and an unprivileged process cannot
    // raise it again, so call this only in a process about to end.
    const rlimit limit{used + (1u << 20), used + (1u << 20)};
    setrlimit(RLIMIT_AS, &limit);
}

TEST(ActivityWatcherDeathTest, RefusedThreadExitsWith101AndSaysSo) {
    // The threadsafe style runs the test binary anew for the child, so the lowered limit stays out
    // of the parent and its other tests. The child must exit with 101 and print text matching the
    // pattern to stderr; if start returns instead, the test fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            leave_no_room_for_a_thread();
            static_cast<void>(ActivityWatcher::start(std::make_shared<SharedOutput>(-1), open_stand_in));
        },
        ::testing::ExitedWithCode(101), "failed to spawn thread: .+");
}
#endif

}  // namespace
}  // namespace sidecar
