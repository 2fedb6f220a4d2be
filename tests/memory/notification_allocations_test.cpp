// What the audio system's thread meets in our listener procedures: a
// notification allocates nothing, however many there are and whether or not
// the watcher has taken the one before, and the procedures cannot throw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>

#include "memory/allocation_faults.h"
#include "platform/macos/core_audio_source.h"
#include "platform/macos/wake_sender.h"

namespace sidecar {
namespace {

using test_support::AllocationFaults;

constexpr int ROUNDS = 2000;

TEST(NotificationAllocations, AListenerProcedureAllocatesNothing) {
    auto [sender, receiver] = make_signal_channel();
    WakeSenderLease lease(std::move(sender));
    WakeSender* const record = lease.get();
    const AudioObjectPropertyAddress address{0x676F6E65, 0x676C6F62, 0};  // 'gone', global, main
    std::atomic<int> taken{0};

    std::size_t allocations = 0;
    std::thread audio_thread([&] {
        const AllocationFaults counted = AllocationFaults::fail_only(0);
        for (int round = 0; round < ROUNDS; ++round) {
            if (round % 10 == 0) {
                on_service_restarted(1, 1, &address, record);
            } else {
                on_property_changed(40, 1, &address, record);
            }
            // Unanswered wake-ups first, then one the watcher has taken.
            if (round >= ROUNDS / 2) {
                while (taken.load() <= round - ROUNDS / 2) std::this_thread::yield();
            }
        }
        allocations = counted.allocations();
    });
    for (int round = ROUNDS / 2; round < ROUNDS; ++round) {
        const Received<Signal> got = receiver.recv();
        ASSERT_EQ(got.status, RecvStatus::message);
        taken.store(round - ROUNDS / 2 + 1);
    }
    audio_thread.join();

    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(record->take_restart());
}

// An exception leaving a procedure on the audio system's thread would end
// the process.
TEST(NotificationAllocations, ListenerProceduresCannotThrow) {
    EXPECT_TRUE(noexcept(on_property_changed(0, 0, nullptr, nullptr)));
    EXPECT_TRUE(noexcept(on_service_restarted(0, 0, nullptr, nullptr)));
}

}  // namespace
}  // namespace sidecar
