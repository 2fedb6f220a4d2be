// The Linux build of the sidecar as a process, as a host sees it: the
// handshake names the platform, and app.window answers from the X display
// of the private session around this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "linux/child_process.h"
#include "platform/window_bounds.h"

namespace sidecar {
namespace {

using testing::ChildProcess;

// One request, one line back.
std::string ask(ChildProcess& sidecar, const std::string& request) {
    EXPECT_TRUE(sidecar.write_line(request));
    return sidecar.next_line().value_or("(no line)");
}

std::string window_request(int id, pid_t pid) {
    return "{\"id\":" + std::to_string(id) +
           ",\"method\":\"app.window\",\"params\":{\"pid\":" + std::to_string(pid) + "}}";
}

TEST(LinuxSidecar, HelloSaysLinuxAndPerApp) {
    ChildProcess sidecar({SIDECAR_LINUX_BINARY}, {});
    EXPECT_EQ(
        ask(sidecar, R"({"id":1,"method":"hello"})"),
        R"({"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"linux","protocol":1}})");
}

TEST(LinuxSidecar, AppWindowAnswersFromTheDisplay) {
    ChildProcess xterm({"xterm", "-geometry", "80x24+60+30", "-e", "sleep", "600"}, {});
    ASSERT_TRUE(xterm.started());
    ChildProcess sidecar({SIDECAR_LINUX_BINARY}, {});

    // Frame included: its corner is where the geometry put it.
    const std::regex found(
        R"(\{"id":1,"ok":true,"result":\{"window":\{"height":[0-9]+\.0,"width":[0-9]+\.0,"x":60\.0,"y":30\.0\}\}\})");
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        line = ask(sidecar, window_request(1, xterm.pid()));
    } while (!std::regex_match(line, found) && std::chrono::steady_clock::now() < deadline &&
             (usleep(20000), true));
    EXPECT_TRUE(std::regex_match(line, found)) << line;

    EXPECT_EQ(ask(sidecar, window_request(2, getpid())), R"({"id":2,"ok":true,"result":{"window":null}})");
}

TEST(LinuxSidecar, NoDisplayGivesANullWindow) {
    ChildProcess xterm({"xterm", "-e", "sleep", "600"}, {});
    ASSERT_TRUE(xterm.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!find_app_window(static_cast<std::uint32_t>(xterm.pid())) &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
    }
    ASSERT_TRUE(find_app_window(static_cast<std::uint32_t>(xterm.pid())).has_value());
    ChildProcess sidecar({"env", "-u", "DISPLAY", SIDECAR_LINUX_BINARY}, {});
    EXPECT_EQ(ask(sidecar, window_request(1, xterm.pid())), R"({"id":1,"ok":true,"result":{"window":null}})");
}

}  // namespace
}  // namespace sidecar
