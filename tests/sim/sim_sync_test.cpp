// The sync command: its acknowledgement on standard error tells a host's
// test that every command before it has been carried out, without a pause
// or a retry.

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_process.h"

namespace sidecar::testing {
namespace {

const std::string ONE_WINDOW = R"({
  "windows": [{"owner_pid": 7001, "bounds": {"x": 0, "y": 0, "width": 500, "height": 500}}]
})";

std::string ack(const std::string& token_json) {
    return "sidecar-sim: sync " + token_json + "\n";
}

TEST(SimSync, AfterTheAcknowledgementEveryEarlierCommandHasBeenCarriedOut) {
    for (Control control : {Control::descriptor, Control::named_pipe}) {
        SCOPED_TRACE(control == Control::descriptor ? "control descriptor" : "named pipe");
        SimOn run(ONE_WINDOW, control);
        SimProcess& sim = run.sim;
        std::string expected_errors;
        // Asked once, right after each acknowledgement: a window change that
        // had not been made yet would show as the bounds before it.
        for (int round = 1; round <= 20; ++round) {
            const std::string x = std::to_string(round);
            sim.command(R"({"op":"update_window","index":0,"bounds":{"x":)" + x +
                        R"(,"y":0,"width":500,"height":500}})");
            sim.command(R"({"op":"sync","token":"round )" + x + R"("})");
            expected_errors += ack("\"round " + x + "\"");
            ASSERT_TRUE(sim.wait_for_error(expected_errors));
            EXPECT_EQ(window_of(sim, 7001), R"({"height":500.0,"width":500.0,"x":)" + x + R"(.0,"y":0.0})");
        }
        // A command without a visible effect of its own.
        sim.command(R"({"op":"set_mode","mode":"device_only"})");
        sim.command(R"({"op":"sync","token":"mode"})");
        expected_errors += ack(R"("mode")");
        ASSERT_TRUE(sim.wait_for_error(expected_errors));
        sim.request(R"({"id":1,"method":"hello"})");
        EXPECT_EQ(sim.next_line(), hello_reply(1, "device_only"));

        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), 0);
        EXPECT_EQ(sim.error_text(), expected_errors);
    }
}

TEST(SimSync, MessagesOfEarlierLinesComeBeforeTheAcknowledgement) {
    SimOn run("{}");
    SimProcess& sim = run.sim;
    sim.command(R"({"op":"remove_device","id":41})");
    sim.command(R"({"op":"sync","token":"after the fault"})");
    const std::string expected = "sidecar-sim: " + sim.channel_name() +
                                 ":1:28: there is no device with the id 41 (command skipped)\n" +
                                 ack(R"("after the fault")");
    ASSERT_TRUE(sim.wait_for_error("sync"));
    EXPECT_TRUE(sim.wait_for_error(expected));
    EXPECT_EQ(sim.error_text(), expected);
}

TEST(SimSync, TheTokenComesBackAsAJsonStringOnOneLine) {
    struct Case {
        std::string token;  // as written in the command
        std::string written;
    };
    const Case cases[] = {
        {R"("")", R"("")"},
        {R"("7")", R"("7")"},
        {R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
        {R"("two\nlines\r\t\u001b")", R"("two\nlines\r\t\u001b")"},
        {R"("caf\u00e9 \/ é")", R"("café / é")"},
    };
    SimOn run("{}");
    SimProcess& sim = run.sim;
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        sim.command(R"({"op":"sync","token":)" + c.token + "}");
        expected += ack(c.written);
        EXPECT_TRUE(sim.wait_for_error(expected));
    }
    EXPECT_EQ(sim.error_text(), expected);
}

}  // namespace
}  // namespace sidecar::testing
