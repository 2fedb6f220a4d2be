// Malformed scenarios, commands and arguments of sidecar-sim: one message
// naming the place and the fault; a bad scenario or bad arguments end the
// process with status 2 before any request is read, a bad command is
// skipped and the simulation goes on.

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_process.h"

namespace sidecar::testing {
namespace {

struct BadText {
    std::string text;
    std::string message;  // after "<file>:"
};

TEST(SimErrors, BadScenarioExitsWithStatus2AndOneMessageNamingFileLineAndColumn) {
    const BadText cases[] = {
        {"{\n  \"devices\": [\n    {\"id\": 40,}\n  ]\n}", "3:15: trailing comma"},
        {"{\"devices\": [\n{\"id\": 40", "2:10: EOF while parsing an object"},
        {"\n", "2:1: EOF while parsing a value"},
        {"{} {}", "1:4: unexpected text after the end of the value"},
        {"[]", "1:1: the scenario must be an object, found an array"},
        {"{\"description\": \"caf\xFF\"}", "1:21: the text is not valid UTF-8"},
        {R"({"mode": "per_app", "mode": "device_only"})",
         "1:21: the key \"mode\" is given twice in this object"},
        // Misspelt keys, at every level.
        {"{\n  \"device\": []\n}",
         "2:3: unknown key \"device\" in the scenario; its keys are bundles, description, devices, "
         "executables, failures, mode, names, processes, responsible, unlisted_responsible, windows"},
        {"{\n  \"devices\": [\n    {\"id\": 40, \"runing\": true}\n  ]\n}",
         "3:16: unknown key \"runing\" in a device; its keys are id, input_streams, output_streams, running"},
        {R"({"windows": [{"owner_pid": 1, "bounds": {"x": 0, "y": 0, "width": 10, "heigth": 10}}]})",
         "1:41: a bounds object needs the key \"height\""},
        {R"({"failures": [{"call": "window_list", "times": 2}]})",
         "1:39: unknown key \"times\" in a failure; its keys are call"},
        // Values of the wrong kind or out of range.
        {R"({"devices": [{"id": 40, "running": "yes"}]})",
         "1:36: \"running\" of a device: expected true, false or a whole number from 0 to 4294967295, found "
         "\"yes\""},
        {R"({"devices": [{"id": 1}]})",
         "1:21: \"id\" of a device: expected a whole number from 2 to 4294967295, found 1"},
        {"{\"devices\": [{\"id\": 40}],\n \"processes\": [{\"id\": 40, \"pid\": 1}]}",
         "2:23: the id 40 is already taken by a device"},
        {R"({"processes": [{"id": 100, "running_input": true}]})",
         "1:16: a process object needs the key \"pid\""},
        {R"({"names": {"501": ["Caf", 256]}})",
         "1:27: a piece of the name of pid 501: expected a string or a byte value from 0 to 255, found 256"},
        {R"({"names": {"0501": "x"}})",
         "1:12: the key \"0501\" of the names is not a pid: a whole number from -2147483648 to 2147483647"},
        {R"({"windows": [{"bounds": {"x": 0, "y": 0, "width": 10, "height": 10}}]})",
         "1:14: a window needs the key \"owner_pid\""},
        {R"({"windows": [{"owner_pid": 1, "layer": true, "bounds": null}]})",
         "1:40: \"layer\" of a window: expected a number, a string or null, found true"},
        {R"({"responsible": {"7002": "7001"}})",
         "1:26: the process responsible for pid 7002: expected a whole number from -2147483648 to "
         "2147483647, "
         "found \"7001\""},
        {R"({"failures": [{"call": "add_listener", "object": 1, "selector": "dev"}]})",
         "1:65: \"selector\" of a failure: expected four ASCII characters such as \"dev#\", or a whole "
         "number from "
         "0 to 4294967295, found \"dev\""},
        {R"({"failures": [{"call": "add_listeners", "object": 1, "selector": "dev#"}]})",
         "1:24: \"call\" of a failure: expected \"has_property\", \"get_data_size\", \"get_data\", "
         "\"add_listener\", "
         "\"remove_listener\", \"proc_name\", or \"window_list\", found \"add_listeners\""},
        // Of two faults, the one met first in the file.
        {"{\"failures\": [{\"call\": \"nope\"}],\n \"mode\": \"per-app\"}",
         "1:24: \"call\" of a failure: expected \"has_property\", \"get_data_size\", \"get_data\", "
         "\"add_listener\", "
         "\"remove_listener\", \"proc_name\", or \"window_list\", found \"nope\""},
    };
    for (const BadText& c : cases) {
        SCOPED_TRACE(c.text);
        TempFile file("bad-scenario.json", c.text);
        SimProcess sim(file.path(), Control::none);
        // Standard input stays open: the process must not wait for it.
        EXPECT_EQ(sim.wait_exit(), 2);
        EXPECT_EQ(sim.error_text(), "sidecar-sim: " + file.path().string() + ":" + c.message + "\n");
        EXPECT_EQ(sim.remaining_lines(), std::vector<std::string>{});
    }
}

TEST(SimErrors, BadArgumentsExitWithStatus2) {
    TempFile scenario("scenario.json", "{}");
    TempFile not_a_pipe("plain-file", "");
    const std::string usage = "usage: sidecar-sim SCENARIO.json [--control FIFO | --control-fd N]\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no scenario file"},
        {{scenario.path().string(), scenario.path().string()}, "more than one scenario file"},
        {{scenario.path().string(), "--verbose"}, "unknown option --verbose"},
        {{scenario.path().string(), "--control"}, "--control needs a value"},
        {{scenario.path().string(), "--control-fd", "three"},
         "--control-fd needs a descriptor number, not \"three\""},
        {{scenario.path().string(), "--control-fd", "3", "--control", "x"}, "more than one control channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SimProcess sim(c.args, Control::none);
        EXPECT_EQ(sim.wait_exit(), 2);
        EXPECT_EQ(sim.error_text().substr(0, sim.error_text().find('\n') + 1 + usage.size()),
                  "sidecar-sim: " + c.message + "\n" + usage);
    }

    // Channels that cannot be used: reported without the usage.
    const Case channels[] = {
        {{scenario.path().string(), "--control", not_a_pipe.path().string()},
         not_a_pipe.path().string() + ": not a named pipe (make one with mkfifo)"},
        {{scenario.path().string(), "--control", "/nonexistent/fifo"},
         "/nonexistent/fifo: No such file or directory"},
        {{scenario.path().string(), "--control-fd", "1"}, "--control-fd 1: 0, 1 and 2 are the sidecar's own"},
        {{scenario.path().string(), "--control-fd", "250"}, "--control-fd 250: Bad file descriptor"},
        {{"/nonexistent/scenario.json"},
         "/nonexistent/scenario.json: cannot read the scenario: No such file or directory"},
    };
    for (const Case& c : channels) {
        SCOPED_TRACE(c.message);
        SimProcess sim(c.args, Control::none);
        EXPECT_EQ(sim.wait_exit(), 2);
        EXPECT_EQ(sim.error_text(), "sidecar-sim: " + c.message + "\n");
    }
}

TEST(SimErrors, AControlChannelThatCannotBeMadeExitsWithStatus2) {
    // Descriptors 0 to 3 are taken, and the one left serves to read the
    // scenario: nothing is left for the pipe that wakes the channel's
    // thread when it is told to stop.
    TempFile scenario("scenario.json", "{}");
    SimProcess sim({scenario.path().string()}, Control::descriptor, 5);
    EXPECT_EQ(sim.wait_exit(), 2);
    EXPECT_EQ(sim.error_text(), "sidecar-sim: cannot make a pipe: Too many open files\n");
    EXPECT_EQ(sim.remaining_lines(), std::vector<std::string>{});
}

TEST(SimErrors, BadCommandIsReportedAndSkippedAndTheSimulationGoesOn) {
    TempFile scenario("scenario.json", R"({
      "devices": [{"id": 40}],
      "processes": [{"id": 100, "pid": 501, "bundle_id": "com.example.call"}],
      "names": {"501": "Example Call"}
    })");
    const BadText cases[] = {
        {R"({"op":)", "7: EOF while parsing a value"},
        {R"(42)", "1: a command must be an object, found 42"},
        {R"({"id":100})", "1: a command needs the key \"op\""},
        {R"({"op":"update_proces","id":100})",
         "7: \"op\" of a command: expected one of add_device, update_device, remove_device, add_process, "
         "update_process, remove_process, set_name, set_mode, add_window, update_window, remove_window, "
         "set_responsible, set_executable, set_bundle, remove_bundle, fail, clear_failures, notify, sync, "
         "restart_service, found \"update_proces\""},
        {R"({"op":"update_process","id":100,"runing_input":true})",
         "33: unknown key \"runing_input\" in the command update_process; its keys are bundle_id, "
         "bundle_id_unconvertible, id, op, pid, running_input, running_input_missing"},
        {R"({"op":"update_process","id":100,"running_input":"yes"})",
         "49: \"running_input\" of the command update_process: expected true, false or a whole number from 0 "
         "to "
         "4294967295, found \"yes\""},
        {R"({"op":"update_process","id":999,"running_input":true})",
         "29: there is no process object with the id 999"},
        {R"({"op":"add_device","id":40})", "25: the id 40 is already taken by a device"},
        {R"({"op":"remove_device","id":41})", "28: there is no device with the id 41"},
        {R"({"op":"update_window","index":3,"layer":1})", "31: \"index\" is 3, but the window list is empty"},
        {R"({"op":"set_name","pid":501})", "1: the command set_name needs the key \"name\""},
        {R"({"op":"set_responsible","responsible":500})",
         "1: the command set_responsible needs the key \"pid\""},
        {R"({"op":"set_executable","pid":"501","path":"/x"})",
         "30: \"pid\" of the command set_executable: expected a whole number from -2147483648 to 2147483647, "
         "found \"501\""},
        {R"({"op":"notify","object":1,"selector":"dev#","extra":1})",
         "45: unknown key \"extra\" in the command notify; its keys are object, op, selector"},
        {"{\"op\":\"set_name\",\"pid\":501,\"name\":\"\xFF\"}", "36: the text is not valid UTF-8"},
        {R"({"op":"sync"})", "1: the command sync needs the key \"token\""},
        {R"({"op":"sync","token":1})", "22: \"token\" of the command sync: expected a string, found 1"},
        {R"({"op":"sync","token":"a","x":1})",
         "26: unknown key \"x\" in the command sync; its keys are op, token"},
        // A list is all or nothing: the running microphone must not show.
        {R"([{"op":"update_device","id":40,"running":true},{"op":"notify","object":1,"selector":"dev#"}])",
         "48: notify cannot be part of a list of changes; give it a line of its own"},
        {R"([{"op":"update_device","id":40,"running":true},{"op":"sync","token":"a"}])",
         "48: sync cannot be part of a list of changes; give it a line of its own"},
        {R"([{"op":"update_device","id":40,"running":true},{"op":"update_process","id":999,"running_input":true}])",
         "76: there is no process object with the id 999"},
    };
    for (Control control : {Control::descriptor, Control::named_pipe}) {
        SimProcess sim(scenario.path(), control);
        EXPECT_EQ(start_watching(sim, 1), R"({"active":false,"apps":[],"event":"mic.activity"})");

        // Each case after a comment line, which counts as a line too.
        std::size_t line = 0;
        std::string expected_errors;
        for (const BadText& c : cases) {
            sim.command("# the next line is wrong");
            sim.command(c.text);
            line += 2;
            expected_errors += "sidecar-sim: " + sim.channel_name() + ":" + std::to_string(line) + ":" +
                               c.message + " (command skipped)\n";
        }
        // Nothing changed, so nothing is reported, and the channel still
        // works.
        EXPECT_EQ(line_after_settling(sim, 2), hello_reply(2));
        sim.command(
            R"([{"op":"update_device","id":40,"running":true},{"op":"update_process","id":100,"running_input":true}])");
        EXPECT_EQ(
            sim.next_line(),
            R"({"active":true,"apps":[{"appId":"com.example.call","name":"Example Call","pid":501}],"event":"mic.activity"})");
        EXPECT_TRUE(sim.wait_for_error(expected_errors));
        EXPECT_EQ(sim.error_text(), expected_errors);
    }
}

}  // namespace
}  // namespace sidecar::testing
