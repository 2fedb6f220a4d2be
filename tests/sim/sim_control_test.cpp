// The control channel's own life: its end, and the end of the process
// while commands still come.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "sim/sim_process.h"

namespace sidecar::testing {
namespace {

const std::string MACHINE = R"({
  "devices": [{"id": 40}],
  "processes": [{"id": 100, "pid": 501, "bundle_id": "com.example.call"}]
})";
const std::string START_CAPTURE =
    R"([{"op":"update_device","id":40,"running":true},{"op":"update_process","id":100,"running_input":true}])";
const std::string CAPTURING_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.call","name":"","pid":501}],"event":"mic.activity"})";

TEST(SimControl, EndOfTheChannelRunsALastLineWithoutLineFeedAndTheMachineStays) {
    SimOn run(MACHINE);
    SimProcess& sim = run.sim;
    EXPECT_EQ(start_watching(sim, 1), R"({"active":false,"apps":[],"event":"mic.activity"})");

    sim.command_bytes(START_CAPTURE);
    sim.close_control();
    EXPECT_EQ(sim.next_line(), CAPTURING_EVENT);

    // The watcher looks again by itself while something captures; nothing
    // changes any more.
    std::this_thread::sleep_for(SETTLED);
    sim.request(R"({"id":2,"method":"hello"})");
    EXPECT_EQ(sim.next_line(), hello_reply(2));
    sim.close_input();
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_EQ(sim.remaining_lines(), std::vector<std::string>{});
    EXPECT_EQ(sim.error_text(), "");
}

TEST(SimControl, EndOfInputWhileCommandsKeepComingExitsCleanly) {
    const std::string STOP_CAPTURE =
        R"([{"op":"update_device","id":40,"running":false},{"op":"update_process","id":100,"running_input":false}])";
    for (Control control : {Control::descriptor, Control::named_pipe}) {
        SCOPED_TRACE(control == Control::descriptor ? "control descriptor" : "named pipe");
        SimOn run(MACHINE, control);
        SimProcess& sim = run.sim;
        EXPECT_EQ(start_watching(sim, 1), R"({"active":false,"apps":[],"event":"mic.activity"})");

        std::atomic<bool> done = false;
        std::thread writer([&] {
            // Writes fail once the process is gone; they are not checked.
            for (int i = 0; !done; ++i) {
                sim.command(i % 2 == 0 ? START_CAPTURE : STOP_CAPTURE);
                sim.command(R"({"op":"notify","object":40,"selector":"gone"})");
            }
        });
        EXPECT_TRUE(sim.next_line().has_value());  // the machine is changing
        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), 0);
        done = true;
        writer.join();
        for (const std::string& line : sim.remaining_lines()) {
            EXPECT_EQ(line.rfind(R"({"active":)", 0), 0u) << line;
        }
        EXPECT_EQ(sim.error_text(), "");
    }
}

}  // namespace
}  // namespace sidecar::testing
