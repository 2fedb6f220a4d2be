// mic.activity events of sidecar-sim after scripted changes of its machine.

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_process.h"

namespace sidecar::testing {
namespace {

// A call app that does not capture yet, on a microphone that is not running.
const std::string CALL_MACHINE = R"({
  "devices": [{"id": 40}],
  "processes": [{"id": 100, "pid": 501, "bundle_id": "com.example.call"}],
  "names": {"501": "Example Call"}
})";

// What the audio system shows when the app starts and stops capturing.
const std::string START_CAPTURE =
    R"([{"op":"update_device","id":40,"running":true},{"op":"update_process","id":100,"running_input":true}])";
const std::string STOP_CAPTURE =
    R"([{"op":"update_device","id":40,"running":false},{"op":"update_process","id":100,"running_input":false}])";

const std::string IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";
const std::string CAPTURING_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.call","name":"Example Call","pid":501}],"event":"mic.activity"})";

TEST(SimEvents, ScriptedChangesAreReportedAndUnchangedNotificationsAreNot) {
    SimOn run(CALL_MACHINE);
    SimProcess& sim = run.sim;
    EXPECT_EQ(start_watching(sim, 1), IDLE_EVENT);

    sim.command(R"({"op":"notify","object":1,"selector":"dev#"})");
    EXPECT_EQ(line_after_settling(sim, 2), hello_reply(2));
    sim.command(R"({"op":"notify","object":40,"selector":"gone"})");
    EXPECT_EQ(line_after_settling(sim, 3), hello_reply(3));

    sim.command(START_CAPTURE);
    EXPECT_EQ(sim.next_line(), CAPTURING_EVENT);
    EXPECT_EQ(line_after_settling(sim, 4), hello_reply(4));

    // Another process joins on the running microphone: the process list
    // tells the watcher to look.
    sim.command(R"({"op":"add_process","id":101,"pid":502,"running_input":true})");
    EXPECT_EQ(sim.next_line(),
              R"({"active":true,"apps":[{"appId":"com.example.call","name":"Example Call","pid":501},)"
              R"({"appId":"","name":"","pid":502}],"event":"mic.activity"})");
    sim.command(R"({"op":"remove_process","id":101})");

    sim.command(STOP_CAPTURE);
    EXPECT_EQ(sim.next_line(), IDLE_EVENT);
    EXPECT_EQ(sim.error_text(), "");
}

TEST(SimEvents, ChangesAreStillReportedAfterTheAudioServiceRestarts) {
    SimOn run(CALL_MACHINE);
    SimProcess& sim = run.sim;
    EXPECT_EQ(start_watching(sim, 1), IDLE_EVENT);

    sim.command(R"({"op":"restart_service"})");
    // The watcher rescans after the restart; nothing changed, so nothing is
    // written.
    EXPECT_EQ(line_after_settling(sim, 2), hello_reply(2));

    sim.command(START_CAPTURE);
    EXPECT_EQ(sim.next_line(), CAPTURING_EVENT);
    sim.command(R"({"op":"restart_service"})");
    sim.command(STOP_CAPTURE);
    EXPECT_EQ(sim.next_line(), IDLE_EVENT);
    EXPECT_EQ(sim.error_text(), "");
}

// A duplex headset whose speaker plays runs already: an application that
// starts capturing on it changes nothing of the device.
TEST(SimEvents, CaptureOnADeviceThatAlreadyRunsIsReported) {
    SimOn run(R"({
      "devices": [{"id": 40, "input_streams": 1, "output_streams": 2, "running": true}],
      "processes": [{"id": 100, "pid": 501, "bundle_id": "com.example.call"}],
      "names": {"501": "Example Call"}
    })");
    SimProcess& sim = run.sim;
    EXPECT_EQ(start_watching(sim, 1), IDLE_EVENT);

    sim.command(R"({"op":"update_process","id":100,"running_input":true})");
    EXPECT_EQ(sim.next_line(), CAPTURING_EVENT);
    sim.command(R"({"op":"update_process","id":100,"running_input":false})");
    EXPECT_EQ(sim.next_line(), IDLE_EVENT);

    sim.command(
        R"({"op":"add_process","id":101,"pid":502,"running_input":true,"bundle_id":"com.example.rec"})");
    EXPECT_EQ(sim.next_line(), R"({"active":true,"apps":[{"appId":"com.example.rec","name":"","pid":502}],)"
                               R"("event":"mic.activity"})");
    EXPECT_EQ(sim.error_text(), "");
}

TEST(SimEvents, BurstOfChangesAndNotificationsGivesOneEvent) {
    SimOn run(CALL_MACHINE);
    SimProcess& sim = run.sim;
    EXPECT_EQ(start_watching(sim, 1), IDLE_EVENT);

    // One write: the app starts, stops and starts again, then a flood of
    // notifications, all within the watcher's settling pause.
    std::string burst = START_CAPTURE + "\n" + STOP_CAPTURE + "\n" + START_CAPTURE + "\n";
    for (int i = 0; i < 20; ++i)
        burst += R"({"op":"notify","object":40,"selector":"gone"})"
                 "\n";
    sim.command_bytes(burst);

    EXPECT_EQ(sim.next_line(), CAPTURING_EVENT);
    EXPECT_EQ(line_after_settling(sim, 2), hello_reply(2));
}

TEST(SimEvents, EventListsProcessesAsTheScenarioDescribesThem) {
    // Every way a process object can look, all capturing from the start
    // except one.
    SimOn run(R"({
      "devices": [{"id": 40, "running": true}],
      "processes": [
        {"id": 10, "pid": 900, "running_input": true, "bundle_id": "com.example.named"},
        {"id": 11, "pid": 800, "running_input": true},
        {"id": 12, "pid": 700, "running_input": 7, "bundle_id": "com.example.broken", "bundle_id_unconvertible": true},
        {"id": 13, "pid": 600, "running_input": true, "bundle_id": null},
        {"id": 14, "pid": -1, "running_input": true, "bundle_id": "com.example.minus"},
        {"id": 15, "pid": 500, "running_input": false, "bundle_id": "com.example.quiet"}
      ],
      "names": {"800": "Plain", "700": ["Caf", 233, " ok"], "600": "", "500": "Quiet"}
    })");
    EXPECT_EQ(start_watching(run.sim, 1),
              R"({"active":true,"apps":[)"
              R"({"appId":"","name":"","pid":600},)"
              "{\"appId\":\"Caf\xEF\xBF\xBD ok\",\"name\":\"Caf\xEF\xBF\xBD ok\",\"pid\":700},"
              R"({"appId":"Plain","name":"Plain","pid":800},)"
              R"({"appId":"com.example.named","name":"","pid":900},)"
              R"({"appId":"com.example.minus","name":"","pid":4294967295}],"event":"mic.activity"})");
}

TEST(SimEvents, DeviceOnlyMachineReportsTheRunningDevice) {
    SimOn run(
        R"({"mode": "device_only", "devices": [{"id": 40}, {"id": 41, "input_streams": 0, "output_streams": 2}]})");
    SimProcess& sim = run.sim;
    sim.request(R"({"id":1,"method":"hello"})");
    EXPECT_EQ(sim.next_line(), hello_reply(1, "device_only"));
    EXPECT_EQ(start_watching(sim, 2), IDLE_EVENT);

    // Speakers that start playing are no microphone.
    sim.command(R"({"op":"update_device","id":41,"running":true})");
    EXPECT_EQ(line_after_settling(sim, 3), hello_reply(3, "device_only"));

    sim.command(R"({"op":"update_device","id":40,"running":true})");
    EXPECT_EQ(sim.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");
    sim.command(R"({"op":"update_device","id":40,"running":false})");
    EXPECT_EQ(sim.next_line(), IDLE_EVENT);

    // A microphone that is plugged in while in use.
    sim.command(R"({"op":"add_device","id":42,"running":true})");
    EXPECT_EQ(sim.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");

    sim.command(R"({"op":"set_mode","mode":"per_app"})");
    sim.command(R"({"op":"update_device","id":42,"running":false})");
    EXPECT_EQ(sim.next_line(), IDLE_EVENT);
    sim.request(R"({"id":4,"method":"hello"})");
    EXPECT_EQ(sim.next_line(), hello_reply(4, "per_app"));
}

// Process objects that cannot say whether they capture: the machine is
// watched by its devices, and an interface that gains an input while it
// runs is heard by its streams alone.
TEST(SimEvents, ProcessObjectsWithoutCaptureStateAndADeviceThatGainsAnInput) {
    SimOn run(R"({"devices": [{"id": 40, "input_streams": 0, "output_streams": 2, "running": true}],)"
              R"( "processes": [{"id": 100, "pid": 501, "running_input_missing": true}]})");
    SimProcess& sim = run.sim;
    sim.request(R"({"id":1,"method":"hello"})");
    EXPECT_EQ(sim.next_line(), hello_reply(1, "device_only"));
    EXPECT_EQ(start_watching(sim, 2), IDLE_EVENT);

    sim.command(R"({"op":"update_device","id":40,"input_streams":1})");
    EXPECT_EQ(sim.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");
    sim.command(R"({"op":"update_process","id":100,"running_input_missing":false})");
    sync_control(sim);
    sim.request(R"({"id":3,"method":"hello"})");
    EXPECT_EQ(sim.next_line(), hello_reply(3, "per_app"));
    EXPECT_EQ(sim.error_text(), "");
}

TEST(SimEvents, RefusedDeviceListListenerMakesWatchUnsupported) {
    const std::string refused =
        R"({"error":{"code":"unsupported","message":"CoreAudio wouldn't report changes in microphone use"},"id":1,"ok":false})";
    const std::string failure = R"({"call":"add_listener","object":1,"selector":"dev#")";
    struct Case {
        const char* name;
        std::string scenario_failures;  // in the scenario
        std::string command;            // or sent before watching
        bool second_watch_starts;
    };
    const Case cases[] = {
        {"in the scenario, until cleared", "[" + failure + "}]", "", false},
        {"in the scenario, once", "[" + failure + R"(,"times":1,"status":"!obj"}])", "", true},
        {"by a command, until cleared", "[]", R"({"op":"fail",)" + failure.substr(1) + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOn run(R"({"devices": [{"id": 40}], "failures": )" + c.scenario_failures + "}");
        SimProcess& sim = run.sim;
        if (!c.command.empty()) {
            sim.command(c.command);
            sync_control(sim);
        }

        sim.request(R"({"id":1,"method":"activity.watch"})");
        EXPECT_EQ(sim.next_line(), refused);
        EXPECT_EQ(line_after_settling(sim, 2), hello_reply(2));  // and no event

        if (c.second_watch_starts) {
            EXPECT_EQ(start_watching(sim, 3), IDLE_EVENT);
        } else {
            sim.request(R"({"id":1,"method":"activity.watch"})");
            EXPECT_EQ(sim.next_line(), refused);
            sim.command(R"({"op":"clear_failures"})");
            sync_control(sim);
            EXPECT_EQ(start_watching(sim, 5), IDLE_EVENT);
        }
        EXPECT_EQ(sim.error_text(), "");
    }
}

TEST(SimEvents, RefusedDeviceListenerIsRetriedAtTheNextScan) {
    // The microphone's own listener is refused once: its start goes
    // unheard, and is reported at the next notification of any kind. (In
    // device_only mode, where nothing else tells of it.)
    SimOn run(R"({"mode": "device_only", "devices": [{"id": 40}],
                  "failures": [{"call": "add_listener", "object": 40, "selector": "gone", "times": 1}]})");
    SimProcess& sim = run.sim;
    EXPECT_EQ(start_watching(sim, 1), IDLE_EVENT);
    sim.command(R"({"op":"update_device","id":40,"running":true})");
    EXPECT_EQ(line_after_settling(sim, 2), hello_reply(2, "device_only"));
    sim.command(R"({"op":"notify","object":1,"selector":"dev#"})");
    EXPECT_EQ(sim.next_line(), R"({"active":true,"apps":[],"event":"mic.activity"})");
}

TEST(SimEvents, EndOfInputWhileWatchingExitsWithNothingAfterTheLastEvent) {
    for (Control control : {Control::descriptor, Control::named_pipe}) {
        SCOPED_TRACE(control == Control::descriptor ? "control descriptor" : "named pipe");
        SimOn run(CALL_MACHINE, control);
        SimProcess& sim = run.sim;
        EXPECT_EQ(start_watching(sim, 1), IDLE_EVENT);
        sim.command(START_CAPTURE);
        EXPECT_EQ(sim.next_line(), CAPTURING_EVENT);

        // The control channel stays open on our side.
        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), 0);
        EXPECT_EQ(sim.remaining_lines(), std::vector<std::string>{});
        EXPECT_EQ(sim.error_text(), "");
    }
}

// A browser's helper captures; the browser, found through the
// responsibility table, is named from the bundle that holds its executable
// while the scenario and the commands give one, and by its name once not.
TEST(SimEvents, TheResponsibleFormNamesTheApplicationOfAHelper) {
    SimOn run(R"({
      "devices": [{"id": 40, "running": true}],
      "processes": [{"id": 100, "pid": 7003, "running_input": true, "bundle_id": "com.example.browser.helper"}],
      "names": {"7003": "Example Browser Helper", "7002": "Example Browser"},
      "responsible": {"7003": 7002},
      "executables": {"7002": "/Applications/Example Browser.app/Contents/MacOS/Example Browser"},
      "bundles": {"/Applications/Example Browser.app": "com.example.browser"}
    })");
    SimProcess& sim = run.sim;
    const std::string helper =
        R"({"appId":"com.example.browser.helper","name":"Example Browser Helper","pid":7003)";
    const auto event = [&](const std::string& responsible) {
        return R"({"active":true,"apps":[)" + helper + R"(,"responsible":)" + responsible +
               R"(}],"event":"mic.activity"})";
    };
    EXPECT_EQ(start_watching(sim, 1, R"({"responsible":true})"),
              event(R"({"appId":"com.example.browser","name":"Example Browser","pid":7002})"));

    // The bundle loses its identifier, then the process its executable:
    // seen at the next look of an active watch.
    sim.command(R"({"op":"set_bundle","path":"/Applications/Example Browser.app","bundle_id":null})");
    EXPECT_EQ(sim.next_line(), event(R"({"appId":"Example Browser","name":"Example Browser","pid":7002})"));
    sim.command(
        R"({"op":"set_bundle","path":"/Applications/Example Browser.app","bundle_id":"com.example.b"})");
    EXPECT_EQ(sim.next_line(), event(R"({"appId":"com.example.b","name":"Example Browser","pid":7002})"));
    sim.command(R"({"op":"set_executable","pid":7002,"path":null})");
    EXPECT_EQ(sim.next_line(), event(R"({"appId":"Example Browser","name":"Example Browser","pid":7002})"));
    sim.command(
        R"({"op":"set_executable","pid":7002,"path":"/Applications/Example Browser.app/Contents/MacOS/x"})");
    EXPECT_EQ(sim.next_line(), event(R"({"appId":"com.example.b","name":"Example Browser","pid":7002})"));
    sim.command(R"({"op":"remove_bundle","path":"/Applications/Example Browser.app"})");
    EXPECT_EQ(sim.next_line(), event(R"({"appId":"Example Browser","name":"Example Browser","pid":7002})"));

    // The plain form on a second watch.
    sim.request(R"({"id":2,"method":"activity.watch"})");
    EXPECT_EQ(sim.next_line(), R"({"id":2,"ok":true,"result":{}})");
    EXPECT_EQ(sim.next_line(), R"({"active":true,"apps":[)" + helper + R"(}],"event":"mic.activity"})");
    EXPECT_EQ(sim.error_text(), "");
}

}  // namespace
}  // namespace sidecar::testing
