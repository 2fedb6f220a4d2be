// The pool of wake-up records that the audio listeners carry: reuse, what a
// record does with and without a sender, and wake-ups racing a release.
#include "platform/macos/wake_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "support/signal_channel.h"

namespace sidecar {
namespace {

TEST(WakeSender, SendsAWakeUpThroughTheInstalledSender) {
    auto [sender, receiver] = make_signal_channel();
    WakeSenderLease lease(std::move(sender));

    lease.get()->wake();

    const Received<Signal> got = receiver.try_recv();
    ASSERT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(*got.message, Signal::wake);
}

TEST(WakeSender, ReleaseDropsTheSenderAndKeepsTheRecordForLateWakeUps) {
    auto [sender, receiver] = make_signal_channel();
    WakeSender* record;
    {
        WakeSenderLease lease(std::move(sender));
        record = lease.get();
        EXPECT_TRUE(record->has_sender_for_testing());
    }

    // The channel sees its last sender gone; a late wake-up reaches nothing.
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
    EXPECT_FALSE(record->has_sender_for_testing());
    record->wake();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
}

TEST(WakeSender, RecordsAreReusedSoThePoolStaysAsLargeAsTheMostWatchersAtOnce) {
    // Bring the pool to at least two free records.
    { WakeSenderLease a(make_signal_channel().first), b(make_signal_channel().first); }
    const std::size_t made = WakeSender::records_made_for_testing();

    for (int i = 0; i < 100; ++i) {
        auto [sender, receiver] = make_signal_channel();
        WakeSenderLease first(std::move(sender));
        WakeSenderLease second(make_signal_channel().first);
        EXPECT_NE(first.get(), second.get());
        first.get()->wake();
        EXPECT_EQ(receiver.try_recv().status, RecvStatus::message);
    }

    EXPECT_EQ(WakeSender::records_made_for_testing(), made);
}

TEST(WakeSender, MovedLeaseReleasesOnce) {
    auto [sender, receiver] = make_signal_channel();
    WakeSenderLease moved(std::move(sender));
    WakeSender* record = moved.get();
    {
        WakeSenderLease taken(std::move(moved));
        EXPECT_EQ(moved.get(), nullptr);
        EXPECT_EQ(taken.get(), record);
        EXPECT_TRUE(record->has_sender_for_testing());
    }
    EXPECT_FALSE(record->has_sender_for_testing());
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
}

// A listener thread keeps waking one record while watchers come and go on
// it: each new watcher hears it, and (under the thread sanitizer) the
// hand-over of the record is free of races.
TEST(WakeSender, WakeUpsRaceReleasesAndReuse) {
    WakeSender* record;
    {
        WakeSenderLease lease(make_signal_channel().first);
        record = lease.get();
    }
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load()) record->wake();
    });

    // A failed assertion leaves the lambda, never the test with the thread running.
    const auto watchers_come_and_go = [&] {
        for (int i = 0; i < 50; ++i) {
            auto [sender, receiver] = make_signal_channel();
            WakeSenderLease lease(std::move(sender));
            ASSERT_EQ(lease.get(), record);  // the record just given back comes first
            const Received<Signal> got =
                receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
            ASSERT_EQ(got.status, RecvStatus::message);
            EXPECT_EQ(*got.message, Signal::wake);
        }
    };
    watchers_come_and_go();
    done = true;
    waker.join();
}

}  // namespace
}  // namespace sidecar
