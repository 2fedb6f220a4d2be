// The unbounded first-in first-out channel: what a receiver sees for each
// state of the senders and the queue, ordering, deadlines, and many senders
// on many threads.
#include "support/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sidecar {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// How each way of receiving answers in each state of the channel.
struct ReceiveCase {
    const char* name;
    // Brings a fresh channel into the state; may drop the sender.
    std::function<void(std::optional<Sender<int>>& sender)> prepare;
    // One of the receive functions below, which put recv, try_recv and recv_until behind one
    // signature so that a single test body serves all three.
    std::function<Received<int>(Receiver<int>& receiver)> receive;
    RecvStatus expected_status;
    // None for every status but message; the test compares it in each case, so a stray value
    // beside empty, timeout or disconnected fails too.
    std::optional<int> expected_message;

    friend void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }
};

// Waits without a deadline, so it may only be paired with a state that holds a message or has lost
// its sender; with leave_empty it would hang the test.
Received<int> receive_waiting(Receiver<int>& receiver) {
    return receiver.recv();
}
Received<int> receive_now(Receiver<int>& receiver) {
    return receiver.try_recv();
}
// The deadline lies a second back, so the call cannot wait: it shows that a queued message is
// still handed out when time is already up.
Received<int> receive_past_deadline(Receiver<int>& receiver) {
    return receiver.recv_until(steady_clock::now() - 1s);
}
// Paired with an empty channel this really waits the 20 ms; with the sender gone the answer is
// disconnected and not timeout.
Received<int> receive_short_deadline(Receiver<int>& receiver) {
    return receiver.recv_until(steady_clock::now() + 20ms);
}

void leave_empty(std::optional<Sender<int>>&) {}
// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not the
// test that called it.
void queue_seven(std::optional<Sender<int>>& sender) {
    ASSERT_TRUE(sender->send(7));
}
void drop_sender(std::optional<Sender<int>>& sender) {
    sender.reset();
}
// The message has to outlive its sender: the receiver gets 7 first and would learn of the
// disconnection only afterwards.
void queue_seven_then_drop(std::optional<Sender<int>>& sender) {
    ASSERT_TRUE(sender->send(7));
    sender.reset();
}

class ChannelReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ChannelReceive, AnswersForTheState) {
    const ReceiveCase& c = GetParam();
    auto [sender, receiver] = make_channel<int>();
    // Moved and not copied: a second live sender left in this scope would keep the channel
    // connected after drop_sender has reset the optional.
    std::optional<Sender<int>> held(std::move(sender));
    c.prepare(held);

    Received<int> got = c.receive(receiver);

    EXPECT_EQ(got.status, c.expected_status);
    EXPECT_EQ(got.message, c.expected_message);
}

// The cases fix which answer wins when several could apply: a queued message comes before both a
// gone sender and a passed deadline.
INSTANTIATE_TEST_SUITE_P(
    States, ChannelReceive,
    ::testing::Values(ReceiveCase{"try_recv_empty", leave_empty, receive_now, RecvStatus::empty,
                                  std::nullopt},
                      ReceiveCase{"try_recv_message", queue_seven, receive_now, RecvStatus::message, 7},
                      ReceiveCase{"try_recv_senders_gone", drop_sender, receive_now, RecvStatus::disconnected,
                                  std::nullopt},
                      ReceiveCase{"try_recv_message_left_by_gone_sender", queue_seven_then_drop, receive_now,
                                  RecvStatus::message, 7},
                      ReceiveCase{"recv_message", queue_seven, receive_waiting, RecvStatus::message, 7},
                      ReceiveCase{"recv_senders_gone", drop_sender, receive_waiting, RecvStatus::disconnected,
                                  std::nullopt},
                      ReceiveCase{"recv_message_left_by_gone_sender", queue_seven_then_drop, receive_waiting,
                                  RecvStatus::message, 7},
                      ReceiveCase{"recv_until_past_deadline_empty", leave_empty, receive_past_deadline,
                                  RecvStatus::timeout, std::nullopt},
                      ReceiveCase{"recv_until_short_deadline_empty", leave_empty, receive_short_deadline,
                                  RecvStatus::timeout, std::nullopt},
                      ReceiveCase{"recv_until_past_deadline_message", queue_seven, receive_past_deadline,
                                  RecvStatus::message, 7},
                      ReceiveCase{"recv_until_senders_gone", drop_sender, receive_short_deadline,
                                  RecvStatus::disconnected, std::nullopt},
                      ReceiveCase{"recv_until_message_left_by_gone_sender", queue_seven_then_drop,
                                  receive_past_deadline, RecvStatus::message, 7}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

TEST(Channel, DisconnectsOnlyWhenTheLastCopyOfTheSenderIsGone) {
    auto [sender, receiver] = make_channel<int>();
    std::optional<Sender<int>> first(std::move(sender));
    std::optional<Sender<int>> copy(*first);
    std::optional<Sender<int>> assigned(*first);
    *assigned = *copy;  // copy assignment keeps the count right

    // The original goes first, so from here on only the copies keep the channel open. Three
    // senders are alive before this line and each reset takes one away.
    first.reset();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
    copy.reset();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
    assigned.reset();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
}

TEST(Channel, MovedSenderStillCountsOnce) {
    auto [sender, receiver] = make_channel<int>();
    std::optional<Sender<int>> moved(std::move(sender));
    EXPECT_FALSE(sender.send(1));  // a moved-from sender sends nothing
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
    EXPECT_TRUE(moved->send(2));
    moved.reset();
    // The first message out is 2, which proves that the refused send of 1 left nothing in the
    // queue.
    EXPECT_EQ(receiver.try_recv().message, 2);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_TRUE(sender.send(1));
    { Receiver<int> gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
    // A copy made after the receiver has gone must learn of it from the shared state, not only
    // senders that were there at the time.
    Sender<int> copy = sender;
    EXPECT_FALSE(copy.send(3));
}

TEST(Channel, MovedFromReceiverReportsDisconnected) {
    auto [sender, receiver] = make_channel<int>();
    Receiver<int> moved = std::move(receiver);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
    // A moved-from receiver has no channel to wait on; if these two calls waited, the test would
    // hang here or stall for an hour.
    EXPECT_EQ(receiver.recv().status, RecvStatus::disconnected);
    EXPECT_EQ(receiver.recv_until(steady_clock::now() + 1h).status, RecvStatus::disconnected);
    // The receiving end lives on in moved, so the sender must not take the move for the receiver's
    // end.
    EXPECT_TRUE(sender.send(4));
    EXPECT_EQ(moved.try_recv().message, 4);
}

TEST(Channel, KeepsTheOrderOfSends) {
    auto [sender, receiver] = make_channel<int>();
    // A thousand sends with nothing received in between: no send may block or be refused for want
    // of room.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(i));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(receiver.try_recv().message, i);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
}

TEST(Channel, CarriesMoveOnlyMessages) {
    // A unique_ptr cannot be copied, so this compiles only while send and recv move the message
    // all the way through.
    auto [sender, receiver] = make_channel<std::unique_ptr<std::string>>();
    ASSERT_TRUE(sender.send(std::make_unique<std::string>("report")));
    Received<std::unique_ptr<std::string>> got = receiver.recv();
    ASSERT_EQ(got.status, RecvStatus::message);
    // The first star opens the optional, the second the pointer.
    EXPECT_EQ(**got.message, "report");
}

TEST(Channel, WaitingReceiverWakesForAMessageFromAnotherThread) {
    auto [sender, receiver] = make_channel<int>();
    std::thread other([s = std::move(sender)] {
        // The pause makes it likely that the receiver is already waiting when the message comes;
        // if it is not, the test still passes.
        std::this_thread::sleep_for(20ms);
        // The lambda is not mutable, so s is const here and send has to be callable on a const
        // sender.
        s.send(9);
    });
    Received<int> got = receiver.recv();
    other.join();
    EXPECT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(got.message, 9);
}

TEST(Channel, WaitingReceiverWakesWhenTheLastSenderGoesOnAnotherThread) {
    auto [sender, receiver] = make_channel<int>();
    // Mutable, because the body moves the sender out of the capture to end it while the thread
    // still runs.
    std::thread other([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        Sender<int> dropped = std::move(s);
    });
    // A far deadline: only the disconnection can end this wait in time.
    Received<int> got = receiver.recv_until(steady_clock::now() + 1h);
    other.join();
    EXPECT_EQ(got.status, RecvStatus::disconnected);
}

TEST(Channel, DeadlineWaitReturnsAMessageThatArrivesBeforeIt) {
    auto [sender, receiver] = make_channel<int>();
    std::thread other([s = std::move(sender)] {
        std::this_thread::sleep_for(20ms);
        s.send(5);
    });
    // The largest time the clock can hold: a wait that added anything to its deadline would
    // overflow and might return at once.
    Received<int> got = receiver.recv_until(steady_clock::time_point::max());
    other.join();
    EXPECT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(got.message, 5);
}

TEST(Channel, DeadlineWaitLastsUntilTheDeadline) {
    auto [sender, receiver] = make_channel<int>();
    const auto deadline = steady_clock::now() + 50ms;
    EXPECT_EQ(receiver.recv_until(deadline).status, RecvStatus::timeout);
    // Only the early side is checked, as a busy machine may wake the thread any amount later.
    EXPECT_GE(steady_clock::now(), deadline);
}

TEST(Channel, ManySendersOnManyThreadsLoseAndDoubleNothing) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 2000;
    auto [sender, receiver] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([s = sender, t] {
            // Sender and position are packed into one number: thread 3 sends 6004 as its fifth
            // message, and 6004 / 2000 gives back 3, 6004 % 2000 gives 4.
            for (int i = 0; i < PER_THREAD; ++i) s.send(t * PER_THREAD + i);
        });
    }
    { Sender<int> dropped = std::move(sender); }

    // Each thread's messages arrive in its own order; all of them, once.
    std::vector<int> next(THREADS, 0);
    int total = 0;
    // Ends only on disconnection, which needs the original sender dropped above and the copies in
    // all the threads gone.
    for (;;) {
        Received<int> got = receiver.recv();
        if (got.status == RecvStatus::disconnected) break;
        ASSERT_EQ(got.status, RecvStatus::message);
        const int t = *got.message / PER_THREAD;
        // A lost, doubled or overtaking message breaks the run of its thread here; messages of
        // different threads may mix freely.
        ASSERT_EQ(*got.message % PER_THREAD, next[t]) << "thread " << t;
        ++next[t];
        ++total;
    }
    for (std::thread& thread : threads) thread.join();
    // Needed besides the order check, which cannot see messages missing at the end of a thread's
    // run.
    EXPECT_EQ(total, THREADS * PER_THREAD);
}

TEST(Channel, SendersRacingTheReceiversEndNeverCrash) {
    for (int round = 0; round < 50; ++round) {
        auto [sender, receiver] = make_channel<int>();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([s = sender] {
                // The results are ignored: whether a send still finds the receiver depends on the
                // race. Each round gives the timing another chance to differ.
                for (int i = 0; i < 200; ++i) s.send(i);
            });
        }
        { Receiver<int> gone = std::move(receiver); }
        for (std::thread& thread : threads) thread.join();
        // The receiver ended before the joins, so by now the answer no longer depends on timing.
        EXPECT_FALSE(sender.send(0));
    }
}

TEST(MergingChannel, KeepsEachDistinctMessageOnceWhileItWaits) {
    auto [sender, receiver] = make_merging_channel<int>();
    // A send that merges into a waiting equal message still reports success, and 100,000 of them
    // leave one entry.
    for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(sender.send(1));
    EXPECT_EQ(sender.waiting(), 1u);
    ASSERT_TRUE(sender.send(2));
    ASSERT_TRUE(sender.send(1));  // 1 still waits, ahead of 2
    EXPECT_EQ(sender.waiting(), 2u);
    EXPECT_EQ(receiver.try_recv().message, 1);
    ASSERT_TRUE(sender.send(1));  // taken, so queued again, behind 2
    ASSERT_TRUE(sender.send(2));
    // At this point the queue held 2, 1: the second send of 2 merged into the waiting one and did
    // not move it back.
    EXPECT_EQ(receiver.try_recv().message, 2);
    EXPECT_EQ(receiver.try_recv().message, 1);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
    EXPECT_EQ(sender.waiting(), 0u);
}

TEST(MergingChannel, BehavesAsAChannelOtherwise) {
    auto [sender, receiver] = make_merging_channel<int>();
    std::thread other([s = std::move(sender)] {
        std::this_thread::sleep_for(20ms);
        s.send(3);
        s.send(3);
    });
    EXPECT_EQ(receiver.recv().message, 3);
    other.join();  // the sender is gone with the thread
    const Received<int> after = receiver.try_recv();
    // Both outcomes are right: if the first 3 was taken before the second was sent, the second was
    // queued and is received here; otherwise the two merged and nothing is left but the
    // disconnection.
    EXPECT_TRUE(after.status == RecvStatus::disconnected || after.message == 3);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);

    auto [late_sender, gone] = make_merging_channel<int>();
    { Receiver<int> dropped = std::move(gone); }
    EXPECT_FALSE(late_sender.send(1));
    // A refused send must not leave its message counted as waiting.
    EXPECT_EQ(late_sender.waiting(), 0u);
}

TEST(Channel, QueuesEqualMessagesUnlessMerging) {
    auto [sender, receiver] = make_channel<int>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(1));
    // The counterpart to the merging channel: three equal messages stay three entries.
    EXPECT_EQ(sender.waiting(), 3u);
}

}  // namespace
}  // namespace sidecar
