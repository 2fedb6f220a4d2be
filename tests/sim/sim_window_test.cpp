// app.window of sidecar-sim against a scripted window list and
// responsibility table.

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_process.h"

namespace sidecar::testing {
namespace {

// Front to back: windows of the app (7001) that do not qualify, then its
// call window, then another app's window. 7002 is the app's helper; the
// responsibility lookup fails for 7003.
const std::string WINDOWS = R"({
  "windows": [
    {"owner_pid": "7001", "bounds": {"x": 1, "y": 1, "width": 500, "height": 500}},
    {"owner_pid": 7001, "layer": 25, "bounds": {"x": 2, "y": 2, "width": 500, "height": 500}},
    {"owner_pid": 7001, "bounds": {"x": 3, "y": 3, "width": 500, "height": 500}, "on_screen": false},
    {"owner_pid": 7001, "bounds": {"x": 4, "y": 4, "width": 500, "height": 500}, "desktop_element": true},
    {"owner_pid": 7001, "bounds": "not a dictionary"},
    {"owner_pid": 7001, "bounds": {"x": 5, "y": 5, "width": 500, "height": null}},
    {"owner_pid": 7001, "layer": null, "bounds": {"x": 6, "y": 6, "width": 500, "height": 500}},
    {"owner_pid": 7001, "layer": 4294967296, "bounds": {"x": 7, "y": 7, "width": 500, "height": 500}},
    {"owner_pid": null, "bounds": {"x": 8, "y": 8, "width": 500, "height": 500}},
    {"owner_pid": 7001, "bounds": {"x": 9, "y": 9, "width": 99.5, "height": 500}},
    {"owner_pid": 7001, "bounds": {"x": -120.5, "y": 80, "width": 1024, "height": 700}},
    {"owner_pid": 8001, "layer": 0, "bounds": {"x": 0, "y": 25, "width": 100, "height": 100}}
  ],
  "responsible": {"7002": 7001, "7003": -1}
})";

const std::string CALL_WINDOW = R"({"height":700.0,"width":1024.0,"x":-120.5,"y":80.0})";
const std::string NO_WINDOW = "null";

TEST(SimWindow, FindsTheScriptedWindowOfAProcessOrOfItsResponsibleApp) {
    SimOn run(WINDOWS);
    struct Case {
        long long pid;
        std::string window;
    };
    const Case cases[] = {
        {7001, CALL_WINDOW}, {7002, CALL_WINDOW},  // the helper: its responsible app's window
        {7003, NO_WINDOW},   {8001, R"({"height":100.0,"width":100.0,"x":0.0,"y":25.0})"},
        {9999, NO_WINDOW},
    };
    for (const Case& c : cases) EXPECT_EQ(window_of(run.sim, c.pid), c.window) << "pid " << c.pid;
    EXPECT_EQ(run.sim.error_text(), "");
}

TEST(SimWindow, FollowsTheWindowListAsCommandsChangeIt) {
    SimOn run(WINDOWS);
    SimProcess& sim = run.sim;
    const std::string MOVED = R"({"height":700.0,"width":1024.0,"x":300.0,"y":140.0})";
    const std::string OTHER_APP = R"({"height":100.0,"width":100.0,"x":0.0,"y":25.0})";
    struct Step {
        std::string command;
        long long pid;
        std::string window;  // once the command has been carried out
    };
    const Step steps[] = {
        {R"({"op":"update_window","index":10,"bounds":{"x":300,"y":140,"width":1024,"height":700}})", 7001,
         MOVED},
        // The helper opens a window of its own in front.
        {R"({"op":"add_window","owner_pid":7002,"bounds":{"x":10,"y":20,"width":400,"height":300}})", 7002,
         R"({"height":300.0,"width":400.0,"x":10.0,"y":20.0})"},
        {R"({"op":"remove_window","index":0})", 7002, MOVED},
        {R"({"op":"set_responsible","pid":7002,"responsible":null})", 7002, NO_WINDOW},
        {R"({"op":"set_responsible","pid":7002,"responsible":8001})", 7002, OTHER_APP},
        {R"({"op":"update_window","index":11,"layer":3})", 8001, NO_WINDOW},
        {R"({"op":"fail","call":"window_list"})", 7001, NO_WINDOW},
        {R"({"op":"clear_failures"})", 7001, MOVED},
    };
    for (const Step& step : steps) {
        sim.command(step.command);
        EXPECT_EQ(eventually([&] { return window_of(sim, step.pid); }, step.window), step.window)
            << step.command;
    }
    EXPECT_EQ(sim.error_text(), "");
}

TEST(SimWindow, ScenarioWithoutAWindowListAnswersNull) {
    SimOn run(R"({"windows": [{"owner_pid": 7001, "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}}],
                  "failures": [{"call": "window_list"}]})");
    EXPECT_EQ(window_of(run.sim, 7001), NO_WINDOW);
}

TEST(SimWindow, UnlistedPidsCanHaveAFixedResponsibleProcess) {
    SimOn run(R"({"windows": [{"owner_pid": 7001, "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}}],
                  "unlisted_responsible": 7001, "responsible": {"8001": 8001}})");
    EXPECT_EQ(window_of(run.sim, 4242), R"({"height":600.0,"width":800.0,"x":0.0,"y":0.0})");
    EXPECT_EQ(window_of(run.sim, 8001), NO_WINDOW);
}

}  // namespace
}  // namespace sidecar::testing
