// The watcher's signal channel: what a receiver sees for each state of the
// flags and the senders, wake-ups that are one, a stop that comes first and
// stays, and senders on other threads.
#include "support/signal_channel.h"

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

struct ReceiveCase {
    const char* name;
    // The signals sent before the receiver looks, then whether the sender
    // is dropped.
    std::vector<Signal> sent;
    bool sender_dropped;
    // What the receiver sees, one receive after another.
    std::vector<RecvStatus> statuses;
    std::vector<std::optional<Signal>> signals;

    friend void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }
};

class SignalChannelReceive : public ::testing::TestWithParam<ReceiveCase> {};

// Each way of receiving answers alike once something is pending; with
// nothing pending try_recv says empty and a deadline times out.
TEST_P(SignalChannelReceive, AnswersForTheState) {
    const ReceiveCase& c = GetParam();
    using Receive = std::function<Received<Signal>(SignalReceiver&)>;
    const std::vector<std::pair<Receive, RecvStatus>> ways = {
        {[](SignalReceiver& r) { return r.try_recv(); }, RecvStatus::empty},
        {[](SignalReceiver& r) { return r.recv_until(steady_clock::now() + 20ms); }, RecvStatus::timeout},
        {[](SignalReceiver& r) { return r.recv_until(steady_clock::now() - 1s); }, RecvStatus::timeout},
    };
    for (const auto& [receive, when_nothing] : ways) {
        auto [sender, receiver] = make_signal_channel();
        std::optional<SignalSender> held(std::move(sender));
        for (Signal s : c.sent) ASSERT_TRUE(held->send(s));
        if (c.sender_dropped) held.reset();
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            SCOPED_TRACE("receive " + std::to_string(i));
            const Received<Signal> got = receive(receiver);
            const RecvStatus expected = c.statuses[i] == RecvStatus::empty ? when_nothing : c.statuses[i];
            EXPECT_EQ(got.status, expected);
            EXPECT_EQ(got.message, c.signals[i]);
        }
    }
}

constexpr RecvStatus MESSAGE = RecvStatus::message;
constexpr RecvStatus NOTHING = RecvStatus::empty;  // or a timeout, with a deadline
constexpr RecvStatus GONE = RecvStatus::disconnected;

INSTANTIATE_TEST_SUITE_P(
    States, SignalChannelReceive,
    ::testing::Values(ReceiveCase{"nothing_sent", {}, false, {NOTHING}, {std::nullopt}},
                      ReceiveCase{"wake_ups_are_one",
                                  {Signal::wake, Signal::wake, Signal::wake},
                                  false,
                                  {MESSAGE, NOTHING},
                                  {Signal::wake, std::nullopt}},
                      ReceiveCase{"stop_comes_before_a_wake_up_and_stays",
                                  {Signal::wake, Signal::stop, Signal::wake},
                                  false,
                                  {MESSAGE, MESSAGE},
                                  {Signal::stop, Signal::stop}},
                      ReceiveCase{"senders_gone", {}, true, {GONE, GONE}, {std::nullopt, std::nullopt}},
                      ReceiveCase{"wake_up_left_by_a_gone_sender",
                                  {Signal::wake},
                                  true,
                                  {MESSAGE, GONE},
                                  {Signal::wake, std::nullopt}},
                      ReceiveCase{
                          "stop_left_by_a_gone_sender", {Signal::stop}, true, {MESSAGE}, {Signal::stop}}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

TEST(SignalChannel, DisconnectsOnlyWhenTheLastCopyOfTheSenderIsGone) {
    auto [sender, receiver] = make_signal_channel();
    std::optional<SignalSender> first(std::move(sender));
    std::optional<SignalSender> copy(*first);
    std::optional<SignalSender> assigned(*first);
    *assigned = *copy;
    first.reset();
    copy.reset();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);
    assigned.reset();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);
}

TEST(SignalChannel, SendFailsOnceTheReceiverIsGoneAndAMovedFromEndHoldsNothing) {
    auto [sender, receiver] = make_signal_channel();
    SignalReceiver moved = std::move(receiver);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::disconnected);  // NOLINT(bugprone-use-after-move)
    SignalSender other = std::move(sender);
    EXPECT_FALSE(sender.send(Signal::wake));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(other.send(Signal::wake));
    EXPECT_EQ(other.waiting(), 1u);
    { SignalReceiver gone = std::move(moved); }
    EXPECT_FALSE(other.send(Signal::wake));
    EXPECT_FALSE(other.send(Signal::stop));
    EXPECT_EQ(other.waiting(), 0u);
}

TEST(SignalChannel, WaitingCountsEachFlagOnce) {
    auto [sender, receiver] = make_signal_channel();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(Signal::wake));
    EXPECT_EQ(sender.waiting(), 1u);
    ASSERT_TRUE(sender.send(Signal::stop));
    EXPECT_EQ(sender.waiting(), 2u);
}

// A receiver that waits is woken by a signal or the last sender's going,
// sent from other threads, with or without a deadline.
TEST(SignalChannel, WaitingReceiverIsWokenFromAnotherThread) {
    for (const bool with_deadline : {false, true}) {
        SCOPED_TRACE(with_deadline ? "with deadline" : "without");
        auto channel = make_signal_channel();
        SignalReceiver& receiver = channel.second;
        std::optional<SignalSender> held(std::move(channel.first));
        const auto receive = [&] {
            return with_deadline ? receiver.recv_until(steady_clock::now() + 60s) : receiver.recv();
        };
        std::vector<std::thread> wakers;
        for (int i = 0; i < 4; ++i)
            wakers.emplace_back([copy = *held] {
                for (int n = 0; n < 1000; ++n) copy.send(Signal::wake);
            });
        for (std::thread& t : wakers) t.join();
        EXPECT_EQ(receive().message, Signal::wake);
        std::thread stopper([copy = *held] {
            std::this_thread::sleep_for(20ms);
            copy.send(Signal::stop);
        });
        EXPECT_EQ(receive().message, Signal::stop);
        stopper.join();
        auto [other_sender, other_receiver] = make_signal_channel();
        std::thread last([s = std::move(other_sender)]() mutable {
            std::this_thread::sleep_for(20ms);
            SignalSender dropped = std::move(s);
        });
        EXPECT_EQ(with_deadline ? other_receiver.recv_until(steady_clock::now() + 60s).status
                                : other_receiver.recv().status,
                  RecvStatus::disconnected);
        last.join();
    }
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// Notification threads may still send while the watcher's end goes: each
// send either lands before it or fails, and nothing is touched after.
TEST(SignalChannel, SendersRacingTheReceiversEndNeverCrash) {
    for (int round = 0; round < 50; ++round) {
        auto [sender, receiver] = make_signal_channel();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([s = sender, t] {
                for (int i = 0; i < 200; ++i) s.send(t % 2 == 0 ? Signal::wake : Signal::with_responsible);
            });
        }
        { SignalReceiver gone = std::move(receiver); }
        for (std::thread& thread : threads) thread.join();
        EXPECT_FALSE(sender.send(Signal::stop));
        EXPECT_EQ(sender.waiting(), 0u);
    }
}

TEST(SignalChannel, TheStopComesFirstThenTheLastSwitchThenAWakeUp) {
    auto [sender, receiver] = make_signal_channel();
    ASSERT_TRUE(sender.send(Signal::wake));
    ASSERT_TRUE(sender.send(Signal::with_responsible));
    ASSERT_TRUE(sender.send(Signal::without_responsible));
    EXPECT_EQ(sender.waiting(), 2u);
    Received<Signal> got = receiver.try_recv();
    EXPECT_EQ(got.message, Signal::without_responsible);
    got = receiver.try_recv();
    EXPECT_EQ(got.message, Signal::wake);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::empty);

    ASSERT_TRUE(sender.send(Signal::with_responsible));
    ASSERT_TRUE(sender.send(Signal::stop));
    EXPECT_EQ(receiver.try_recv().message, Signal::stop);
    EXPECT_EQ(receiver.try_recv().message, Signal::stop) << "a stop stays set";
}

}  // namespace
}  // namespace sidecar
