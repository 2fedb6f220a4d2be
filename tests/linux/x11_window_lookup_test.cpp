// find_app_window against a real X server and window manager: the
// private Xvfb and openbox that tests/linux/x11-session starts around this
// program. Windows come from xterm and from x11-test-window, whose sizes and
// kinds we choose; xwininfo, xprop and xdotool give and change what the
// server itself says.
#include "platform/linux/x11_window_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/child_process.h"
#include "platform/linux/process_parent.h"

namespace sidecar {

void PrintTo(const WindowBounds& b, std::ostream* os) {
    *os << "{x " << b.x << ", y " << b.y << ", width " << b.width << ", height " << b.height << "}";
}

namespace {

using testing::ChildProcess;

constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

// What a shell command writes on its standard output.
std::string command_output(const std::string& command) {
    struct Close {
        void operator()(FILE* pipe) const { pclose(pipe); }
    };
    std::unique_ptr<FILE, Close> pipe(popen(command.c_str(), "r"));
    std::string out;
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// Polls the lookup until it gives what `wanted` accepts; returns the last
// answer. The bound is generous: the tests run on loaded machines.
template <class Wanted>
std::optional<WindowBounds> lookup_until(std::uint32_t pid, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    std::optional<WindowBounds> found = find_app_window(pid);
    while (!wanted(found) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = find_app_window(pid);
    }
    return found;
}

std::optional<WindowBounds> lookup_until_found(std::uint32_t pid) {
    return lookup_until(pid, [](const std::optional<WindowBounds>& found) { return found.has_value(); });
}

double number_after(const std::string& text, const std::string& label) {
    std::smatch match;
    const std::regex pattern(label + R"(\s*(-?[0-9]+))");
    if (!std::regex_search(text, match, pattern)) {
        ADD_FAILURE() << "no \"" << label << "\" in:\n" << text;
        return 0;
    }
    return std::stod(match[1]);
}

// What xwininfo says of the client window, grown by the frame the manager
// announces in _NET_FRAME_EXTENTS (left, right, top, bottom).
WindowBounds bounds_by_xwininfo(const std::string& window) {
    const std::string info = command_output("xwininfo -id " + window);
    const std::string frame = command_output("xprop -id " + window + " _NET_FRAME_EXTENTS");
    std::smatch match;
    const std::regex extents(R"(= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+))");
    if (!std::regex_search(frame, match, extents)) {
        ADD_FAILURE() << "no frame extents in: " << frame;
        return {};
    }
    const double left = std::stod(match[1]), right = std::stod(match[2]);
    const double top = std::stod(match[3]), bottom = std::stod(match[4]);
    return {number_after(info, "Absolute upper-left X:") - left,
            number_after(info, "Absolute upper-left Y:") - top, number_after(info, "Width:") + left + right,
            number_after(info, "Height:") + top + bottom};
}

// What an x11-test-window says once the manager shows its window.
struct Ready {
    std::string window;  // its first window's id, for xdotool and xwininfo
    pid_t pid = 0;
    pid_t deepest = 0;  // its deepest descendant, or itself
    std::uint32_t self() const { return static_cast<std::uint32_t>(pid); }
};

std::optional<Ready> read_ready(ChildProcess& process) {
    const std::optional<std::string> line = process.next_line(WAIT_LIMIT);
    std::istringstream words(line.value_or(""));
    std::string ready;
    Ready said;
    words >> ready >> said.window >> said.pid >> said.deepest;
    if (ready != "ready" || !words) return std::nullopt;
    return said;
}

// An x11-test-window run.
struct TestWindow : Ready {
    explicit TestWindow(std::vector<std::string> options) : process(with_program(std::move(options)), {}) {
        const std::optional<Ready> said = read_ready(process);
        ready_ok = said.has_value();
        if (said) static_cast<Ready&>(*this) = *said;
    }
    static std::vector<std::string> with_program(std::vector<std::string> options) {
        options.insert(options.begin(), X11_TEST_WINDOW);
        return options;
    }

    ChildProcess process;
    bool ready_ok = false;
};

class X11WindowLookup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0') << "run under tests/linux/x11-session";
    }
};

TEST_F(X11WindowLookup, XtermBoundsAreWhatXwininfoAndTheFrameExtentsGiveAndFollowAMove) {
    ChildProcess xterm({"xterm", "-geometry", "80x24+120+70", "-e", "sleep", "600"}, {});
    ASSERT_TRUE(xterm.started());
    const std::optional<WindowBounds> before = lookup_until_found(static_cast<std::uint32_t>(xterm.pid()));
    ASSERT_TRUE(before.has_value());

    const std::string window =
        command_output("xdotool search --onlyvisible --pid " + std::to_string(xterm.pid()) + " | head -n 1");
    ASSERT_FALSE(window.empty());
    const std::string id = window.substr(0, window.find('\n'));
    EXPECT_EQ(*before, bounds_by_xwininfo(id));
    // The frame's corner goes where the geometry asked.
    EXPECT_EQ(before->x, 120.0);
    EXPECT_EQ(before->y, 70.0);

    command_output("xdotool windowmove --sync " + id + " 400 300");
    const std::optional<WindowBounds> after =
        lookup_until(static_cast<std::uint32_t>(xterm.pid()),
                     [&](const std::optional<WindowBounds>& found) { return found && *found != *before; });
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, bounds_by_xwininfo(id));
    EXPECT_NE(after->x, before->x);
    EXPECT_EQ(after->width, before->width);
    EXPECT_EQ(after->height, before->height);
}

TEST_F(X11WindowLookup, ExactBoundsOfOurOwnWindowFrameIncluded) {
    TestWindow shown({"--outer", "333x222", "--at", "50,40"});
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{50, 40, 333, 222}));
}

TEST_F(X11WindowLookup, AClientDrawnShadowIsNotPartOfTheWindow) {
    TestWindow shown({"--outer", "333x222", "--at", "50,40"});
    ASSERT_TRUE(shown.ready_ok);
    struct Case {
        const char* margins;  // _GTK_FRAME_EXTENTS: left, right, top, bottom
        WindowBounds bounds;
    };
    const Case cases[] = {
        {"20, 20, 15, 25", {70, 55, 293, 182}},
        {"0, 0, 0, 0", {50, 40, 333, 222}},
        {"1000, 0, 0, 0", {50, 40, 333, 222}},  // nothing left: not believed
        {"5, 6, 7, 8", {55, 47, 322, 207}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.margins);
        command_output("xprop -id " + shown.window + " -f _GTK_FRAME_EXTENTS 32c -set _GTK_FRAME_EXTENTS '" +
                       c.margins + "'");
        const std::optional<WindowBounds> found = lookup_until(
            shown.self(), [&](const std::optional<WindowBounds>& bounds) { return bounds == c.bounds; });
        EXPECT_EQ(found, c.bounds);
    }
}

TEST_F(X11WindowLookup, NoWindowForAProcessThatOwnsNoneNorDoItsAncestors) {
    TestWindow shown({});  // some other window on the display
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(static_cast<std::uint32_t>(getpid())), std::nullopt);
    EXPECT_EQ(find_app_window(0), std::nullopt);
    EXPECT_EQ(find_app_window(4294967295u), std::nullopt);

    ChildProcess gone({"true"}, {});
    const pid_t reaped = gone.pid();
    gone.stop(SIGTERM);
    EXPECT_EQ(find_app_window(static_cast<std::uint32_t>(reaped)), std::nullopt);
}

struct KindCase {
    const char* name;
    std::vector<std::string> options;
    bool found;
};

void PrintTo(const KindCase& kind, std::ostream* os) {
    *os << kind.name;
}

class X11WindowKinds : public X11WindowLookup, public ::testing::WithParamInterface<KindCase> {};

TEST_P(X11WindowKinds, OnlyShownNormalWindowsOfAtLeast100By100) {
    TestWindow shown(GetParam().options);
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(shown.self()).has_value(), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, X11WindowKinds,
    ::testing::Values(
        KindCase{"Untyped", {}, true}, KindCase{"Normal", {"--type", "_NET_WM_WINDOW_TYPE_NORMAL"}, true},
        KindCase{"Dialog", {"--type", "_NET_WM_WINDOW_TYPE_DIALOG"}, false},
        KindCase{"Utility", {"--type", "_NET_WM_WINDOW_TYPE_UTILITY"}, false},
        KindCase{"Toolbar", {"--type", "_NET_WM_WINDOW_TYPE_TOOLBAR"}, false},
        KindCase{"Splash", {"--type", "_NET_WM_WINDOW_TYPE_SPLASH"}, false},
        KindCase{"UnknownThenNormal", {"--type", "_SIDECAR_TEST_TYPE,_NET_WM_WINDOW_TYPE_NORMAL"}, true},
        KindCase{"UnknownThenDialog", {"--type", "_SIDECAR_TEST_TYPE,_NET_WM_WINDOW_TYPE_DIALOG"}, false},
        KindCase{"OnlyUnknown", {"--type", "_SIDECAR_TEST_TYPE"}, true},
        KindCase{"OnlyUnknownTransient", {"--type", "_SIDECAR_TEST_TYPE", "--transient"}, false},
        KindCase{"Transient", {"--transient"}, false},
        KindCase{"TransientButNormal", {"--transient", "--type", "_NET_WM_WINDOW_TYPE_NORMAL"}, true},
        KindCase{"Exactly100By100", {"--outer", "100x100"}, true},
        KindCase{"Narrow", {"--outer", "99x400"}, false}, KindCase{"Low", {"--outer", "400x99"}, false},
        KindCase{"Iconic", {"--iconic"}, false}, KindCase{"SaysHidden", {"--claim-hidden"}, false},
        KindCase{"NoPidGivenOwnerFromTheServer", {"--no-pid"}, true},
        KindCase{
            "PidOfAnotherMachineOwnerFromTheServer", {"--pid", "1", "--machine", "elsewhere.invalid"}, true}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST_F(X11WindowLookup, TheServersPidForTheClientComesBeforeThePidTheWindowGives) {
    // As a sandboxed client's would, the window gives a pid that is not its
    // process's out here.
    ChildProcess other({"sleep", "600"}, {});
    const auto claimed = static_cast<std::uint32_t>(other.pid());
    TestWindow shown({"--pid", std::to_string(claimed), "--outer", "300x200", "--at", "10,20"});
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{10, 20, 300, 200}));
    EXPECT_EQ(find_app_window(claimed), std::nullopt);
}

TEST_F(X11WindowLookup, TopmostWindowOfTheProcessWins) {
    TestWindow shown({"--outer", "300x200", "--at", "10,20", "--also", "310x210@30,40"});
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{30, 40, 310, 210}));

    command_output("xdotool windowraise " + shown.window);
    const WindowBounds raised = {10, 20, 300, 200};
    EXPECT_EQ(
        lookup_until(shown.self(), [&](const std::optional<WindowBounds>& found) { return found == raised; }),
        raised);
}

TEST_F(X11WindowLookup, AHelperProcessFindsTheWindowOfTheApplicationThatStartedIt) {
    // application (window) -> helper -> helper -> helper
    TestWindow application({"--descendants", "3", "--outer", "300x200", "--at", "10,20"});
    ASSERT_TRUE(application.ready_ok);
    ASSERT_NE(application.deepest, application.pid);
    const std::optional<pid_t> middle = parent_process(application.deepest);
    ASSERT_TRUE(middle.has_value());
    ASSERT_NE(*middle, application.pid);
    for (pid_t helper : {application.deepest, *middle}) {
        EXPECT_EQ(find_app_window(static_cast<std::uint32_t>(helper)), (WindowBounds{10, 20, 300, 200}));
    }
}

TEST_F(X11WindowLookup, TheNearestAncestorWithAWindowWinsOverOnesFurtherUp) {
    // application (window A) -> tool (window B, below A) -> helper -> helper
    TestWindow application({"--outer", "300x200", "--at", "10,20", "--child", "--descendants", "2", "--outer",
                            "200x150", "--at", "500,400"});
    ASSERT_TRUE(application.ready_ok);
    const std::optional<Ready> tool = read_ready(application.process);
    ASSERT_TRUE(tool.has_value());
    ASSERT_EQ(parent_process(tool->pid), application.pid);
    command_output("xdotool windowraise " + application.window);

    const WindowBounds window_b = {500, 400, 200, 150};
    EXPECT_EQ(lookup_until(static_cast<std::uint32_t>(tool->deepest),
                           [&](const std::optional<WindowBounds>& found) { return found == window_b; }),
              window_b);
    EXPECT_EQ(find_app_window(tool->self()), window_b);
    EXPECT_EQ(find_app_window(application.self()), (WindowBounds{10, 20, 300, 200}));
}

// Sets DISPLAY for the life of the object, then puts the old value back.
class DisplayOverride {
public:
    explicit DisplayOverride(const char* display) {
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        if (display == nullptr) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", display, 1);
        }
    }
    ~DisplayOverride() {
        if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(X11WindowLookup, NoDisplayMeansNoWindow) {
    TestWindow shown({});
    ASSERT_TRUE(shown.ready_ok);
    ASSERT_TRUE(find_app_window(shown.self()).has_value());
    for (const char* display : {static_cast<const char*>(nullptr), "", ":65000", "no display at all"}) {
        DisplayOverride override(display);
        EXPECT_EQ(find_app_window(shown.self()), std::nullopt) << (display ? display : "(unset)");
    }
}

TEST_F(X11WindowLookup, AServerHeldByAnotherClientCostsABoundedWaitAndNoWindow) {
    TestWindow shown({});
    ASSERT_TRUE(shown.ready_ok);
    {
        TestWindow grabbing({"--grab"});
        ASSERT_TRUE(grabbing.ready_ok);
        EXPECT_EQ(find_app_window(shown.self()), std::nullopt);
    }  // the grab ends with its connection
    EXPECT_TRUE(lookup_until_found(shown.self()).has_value());
}

// Run on a server without the X-Resource extension (a second session,
// started so): the window's own _NET_WM_PID is all there is to go by.
class WithoutServerPids : public X11WindowLookup {
protected:
    void SetUp() override {
        X11WindowLookup::SetUp();
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
        const bool present = extension != nullptr && extension->present != 0;
        xcb_disconnect(connection);
        ASSERT_FALSE(present) << "run in a session whose server has no X-Resource extension";
    }
};

TEST_F(WithoutServerPids, TheWindowsPidIsTheOwner) {
    TestWindow shown({"--outer", "300x200", "--at", "10,20"});
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{10, 20, 300, 200}));
}

TEST_F(WithoutServerPids, AWindowWithoutAPidHasNoOwner) {
    TestWindow shown({"--no-pid"});
    ASSERT_TRUE(shown.ready_ok);
    EXPECT_EQ(find_app_window(shown.self()), std::nullopt);
}

TEST_F(WithoutServerPids, ThePidGivenIsTakenOnlyFromThisMachine) {
    ChildProcess other({"sleep", "600"}, {});
    const auto claimed = static_cast<std::uint32_t>(other.pid());
    TestWindow here({"--pid", std::to_string(claimed), "--outer", "300x200", "--at", "10,20"});
    ASSERT_TRUE(here.ready_ok);
    EXPECT_EQ(find_app_window(claimed), (WindowBounds{10, 20, 300, 200}));
    EXPECT_EQ(find_app_window(here.self()), std::nullopt);

    ChildProcess remote_one({"sleep", "600"}, {});
    const auto remote = static_cast<std::uint32_t>(remote_one.pid());
    TestWindow elsewhere({"--pid", std::to_string(remote), "--machine", "elsewhere.invalid"});
    ASSERT_TRUE(elsewhere.ready_ok);
    EXPECT_EQ(find_app_window(remote), std::nullopt);
}

}  // namespace
}  // namespace sidecar
