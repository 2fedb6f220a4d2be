// Starting and stopping a watcher thread, with stand-in bodies in place of
// the audio watcher: what start returns for each way a body can begin, and
// that the thread is always ended by stop, by destruction or by itself.
#include "main/activity_watcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>

namespace sidecar {
namespace {

// What the last stand-in body saw; bodies are plain functions.
std::atomic<bool> stop_received{false};
std::atomic<bool> body_finished{false};

void report_failure(Sender<bool>, Sender<StartReport> report, Receiver<bool>, std::shared_ptr<SharedOutput>) {
    report.send(StartReport::failed("no microphone here"));
}

void return_silently(Sender<bool>, Sender<StartReport>, Receiver<bool>, std::shared_ptr<SharedOutput>) {}

void throw_before_report(Sender<bool>, Sender<StartReport>, Receiver<bool>, std::shared_ptr<SharedOutput>) {
    throw std::runtime_error("set-up failed");
}

void throw_non_exception(Sender<bool>, Sender<StartReport>, Receiver<bool>, std::shared_ptr<SharedOutput>) {
    throw 42;
}

// Starts, then waits for the stop like the real watcher.
void run_until_stopped(Sender<bool>, Sender<StartReport> report, Receiver<bool> signals,
                       std::shared_ptr<SharedOutput>) {
    report.send(StartReport::started());
    for (;;) {
        Received<bool> got = signals.recv();
        if (got.status != RecvStatus::message || *got.message) break;
    }
    stop_received = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // stop must wait for this
    body_finished = true;
}

void start_then_return(Sender<bool>, Sender<StartReport> report, Receiver<bool>, std::shared_ptr<SharedOutput>) {
    report.send(StartReport::started());
    body_finished = true;
}

void start_then_throw(Sender<bool>, Sender<StartReport> report, Receiver<bool>, std::shared_ptr<SharedOutput>) {
    report.send(StartReport::started());
    body_finished = true;
    throw std::runtime_error("after start");
}

class ActivityWatcherStart : public ::testing::Test {
protected:
    void SetUp() override {
        stop_received = false;
        body_finished = false;
    }

    std::shared_ptr<SharedOutput> output_ = std::make_shared<SharedOutput>(-1);
};

struct FailedStartCase {
    const char* name;
    WatcherBody body;
    const char* text;

    friend void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }
};

class ActivityWatcherFailedStart : public ActivityWatcherStart,
                                   public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(ActivityWatcherFailedStart, ReturnsTheText) {
    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, GetParam().body);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ActivityWatcherFailedStart,
    ::testing::Values(FailedStartCase{"reports_failure", report_failure, "no microphone here"},
                      FailedStartCase{"returns_without_report", return_silently,
                                      "the watcher stopped before it started"},
                      FailedStartCase{"throws_before_report", throw_before_report,
                                      "the watcher stopped before it started"},
                      FailedStartCase{"throws_a_non_exception", throw_non_exception,
                                      "the watcher stopped before it started"}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info) { return std::string(info.param.name); });

TEST_F(ActivityWatcherStart, StopSendsTrueAndWaitsForTheThreadToEnd) {
    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, run_until_stopped);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(stop_received);
    std::move(*started).stop();
    EXPECT_TRUE(stop_received);
    EXPECT_TRUE(body_finished);
    EXPECT_EQ(output_.use_count(), 1);
}

TEST_F(ActivityWatcherStart, StopOfAThreadThatEndedByItselfReturns) {
    for (WatcherBody body : {start_then_return, start_then_throw}) {
        Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, body);
        ASSERT_TRUE(started.has_value());
        std::move(*started).stop();
        EXPECT_TRUE(body_finished);
        body_finished = false;
    }
}

TEST_F(ActivityWatcherStart, DestroyingAWatcherThatWasNotStoppedStopsIt) {
    {
        Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(output_, run_until_stopped);
        ASSERT_TRUE(started.has_value());
    }
    EXPECT_TRUE(stop_received);
    EXPECT_TRUE(body_finished);
}

TEST_F(ActivityWatcherStart, AssigningOverARunningWatcherStopsIt) {
    Expected<ActivityWatcher, std::string> first = ActivityWatcher::start(output_, run_until_stopped);
    ASSERT_TRUE(first.has_value());
    Expected<ActivityWatcher, std::string> second = ActivityWatcher::start(output_, start_then_return);
    ASSERT_TRUE(second.has_value());

    *first = std::move(*second);
    EXPECT_TRUE(stop_received);
    std::move(*first).stop();
}

// Sanitizers reserve more address space than any cap would leave.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIDECAR_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIDECAR_SANITIZED 1
#endif
#if defined(__linux__) && !defined(SIDECAR_SANITIZED)
#define SIDECAR_CAN_STARVE_THREADS 1
#endif

#ifdef SIDECAR_CAN_STARVE_THREADS
// Caps the address space just above what the process uses, so that no new
// thread stack fits.
void leave_no_room_for_a_thread() {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + (1u << 20), used + (1u << 20)};
    setrlimit(RLIMIT_AS, &limit);
}

TEST(ActivityWatcherDeathTest, RefusedThreadExitsWith101AndSaysSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            leave_no_room_for_a_thread();
            static_cast<void>(ActivityWatcher::start(std::make_shared<SharedOutput>(-1), return_silently));
        },
        ::testing::ExitedWithCode(101), "failed to spawn thread: .+");
}
#endif

}  // namespace
}  // namespace sidecar
