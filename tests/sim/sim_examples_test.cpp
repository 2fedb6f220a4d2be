// The examples in examples/ run as docs/simulator.md and the demo say.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_process.h"

namespace sidecar::testing {
namespace {

const std::filesystem::path EXAMPLES = SIDECAR_EXAMPLES_DIR;

// The hello reply is taken before watching starts, because start_watching reads exactly two lines
// and would count a leftover one as part of its answer.
TEST(SimExamples, EveryScenarioStartsIdleInItsMode) {
    struct Case {
        const char* file;
        const char* mode;
    };
    const Case cases[] = {
        {"idle.json", "per_app"}, {"call-app.json", "per_app"}, {"device-only.json", "device_only"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SimProcess sim(EXAMPLES / c.file);
        sim.request(R"({"id":1,"method":"hello"})");
        EXPECT_EQ(sim.next_line(), hello_reply(1, c.mode));
        EXPECT_EQ(start_watching(sim, 2), R"({"active":false,"apps":[],"event":"mic.activity"})");
        // The control pipe is still open here, so the end of standard input alone has to bring the
        // exit. The exit is awaited first because error_text then waits for everything that was
        // written.
        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), 0);
        EXPECT_EQ(sim.error_text(), "");
    }
}

TEST(SimExamples, CallAppCommandsStartTheCallMoveItsWindowAndEndIt) {
    std::vector<std::string> commands;
    std::ifstream in(EXAMPLES / "call-app.commands");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') commands.push_back(line);
    }
    // An ASSERT, since the indexes 0 to 2 are used below; a commands file that cannot be opened
    // gives 0 lines and stops the test here too.
    ASSERT_EQ(commands.size(), 3u);

    SimProcess sim(EXAMPLES / "call-app.json");
    EXPECT_EQ(start_watching(sim, 1), R"({"active":false,"apps":[],"event":"mic.activity"})");
    EXPECT_EQ(window_of(sim, 7002), R"({"height":700.0,"width":1024.0,"x":120.0,"y":80.0})");

    sim.command(commands[0]);
    EXPECT_EQ(
        sim.next_line(),
        R"({"active":true,"apps":[{"appId":"com.example.call.audio-helper","name":"Example Call Helper",)"
        R"("pid":7002}],"event":"mic.activity"})");

    sim.command(commands[1]);
    const std::string moved = R"({"height":700.0,"width":1024.0,"x":300.0,"y":140.0})";
    // Moving the window writes no event to wait for, so its bounds are asked for until they match.
    EXPECT_EQ(eventually([&] { return window_of(sim, 7002); }, moved), moved);

    sim.command(commands[2]);
    EXPECT_EQ(sim.next_line(), R"({"active":false,"apps":[],"event":"mic.activity"})");
    EXPECT_EQ(sim.error_text(), "");
}

}  // namespace
}  // namespace sidecar::testing
