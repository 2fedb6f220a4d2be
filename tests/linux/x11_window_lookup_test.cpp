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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/child_process.h"
#include "platform/linux/process_parent.h"
#include "platform/linux/xcb_library.h"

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
    std::string also;   // its second window's id, if it shows one
    std::uint32_t self() const { return static_cast<std::uint32_t>(pid); }
};

std::optional<Ready> read_ready(ChildProcess& process) {
    const std::optional<std::string> line = process.next_line(WAIT_LIMIT);
    std::istringstream words(line.value_or(""));
    std::string ready;
    Ready said;
    words >> ready >> said.window >> said.pid >> said.deepest;
    if (ready != "ready" || !words) return std::nullopt;
    words >> said.also;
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

struct Free {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using Owned = std::unique_ptr<Reply, Free>;

xcb_window_t window_id(const std::string& id) {
    return static_cast<xcb_window_t>(std::stoul(id, nullptr, 0));
}

// The X server's own view, on a connection of the test's: what the window
// manager has done, before the lookup is asked.
class ServerView {
public:
    ServerView() : connection_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~ServerView() { xcb_disconnect(connection_); }
    ServerView(const ServerView&) = delete;
    ServerView& operator=(const ServerView&) = delete;

    xcb_window_t root() const { return root_; }
    xcb_connection_t* connection() const { return connection_; }

    // The root's children, bottom to top; and a window's parent.
    std::vector<xcb_window_t> children_of_root() { return tree(root_).second; }
    xcb_window_t parent(xcb_window_t window) { return tree(window).first; }

    // The root's child that holds `window` (its frame, under a manager
    // that reparents), or none.
    xcb_window_t top_level(xcb_window_t window) {
        for (int depth = 0; depth < 64 && window != XCB_WINDOW_NONE; ++depth) {
            const xcb_window_t up = parent(window);
            if (up == root_) return window;
            window = up;
        }
        return XCB_WINDOW_NONE;
    }

    // Whether the server stacks `upper`'s frame above `lower`'s.
    bool stacked_above(xcb_window_t upper, xcb_window_t lower) {
        const std::vector<xcb_window_t> order = children_of_root();
        const auto place = [&](xcb_window_t window) {
            return std::find(order.begin(), order.end(), top_level(window)) - order.begin();
        };
        const auto above = place(upper), below = place(lower);
        return above < static_cast<std::ptrdiff_t>(order.size()) && below < above;
    }

    xcb_atom_t atom(const char* name) {
        Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    bool has_state(xcb_window_t window, const char* state) {
        Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr));
        if (!reply || reply->format != 32) return false;
        const auto* first = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        const auto* last = first + xcb_get_property_value_length(reply.get()) / 4;
        return std::find(first, last, atom(state)) != last;
    }

    // Whether every window the manager lists still exists: it has caught up
    // with the windows of the clients that have gone.
    bool manager_lists_only_live_windows() {
        Owned<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(connection_,
                                   xcb_get_property(connection_, 0, root_, atom("_NET_CLIENT_LIST_STACKING"),
                                                    XCB_ATOM_WINDOW, 0, 1024),
                                   nullptr));
        if (!reply || reply->format != 32) return true;
        const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        const auto* last = first + xcb_get_property_value_length(reply.get()) / 4;
        return std::all_of(first, last, [&](xcb_window_t window) {
            return Owned<xcb_query_tree_reply_t>(xcb_query_tree_reply(
                       connection_, xcb_query_tree(connection_, window), nullptr)) != nullptr;
        });
    }

    // Asks the window manager to add or remove a state of the window, as a
    // pager does; true once the window says it has it (or has it no more).
    bool change_state(xcb_window_t window, bool add, const char* state) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("_NET_WM_STATE");
        message.data.data32[0] = add ? 1 : 0;
        message.data.data32[1] = atom(state);
        message.data.data32[3] = 1;  // from an application
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
        return eventually([&] { return has_state(window, state) == add; });
    }

    // Sets a property of one window id, of type WINDOW; true once done.
    bool set_window_property(xcb_window_t window, const char* property, xcb_window_t value) {
        Owned<xcb_generic_error_t> refused(xcb_request_check(
            connection_, xcb_change_property_checked(connection_, XCB_PROP_MODE_REPLACE, window,
                                                     atom(property), XCB_ATOM_WINDOW, 32, 1, &value)));
        return !refused;
    }

    template <class Condition>
    static bool eventually(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::pair<xcb_window_t, std::vector<xcb_window_t>> tree(xcb_window_t window) {
        Owned<xcb_query_tree_reply_t> reply(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!reply) return {XCB_WINDOW_NONE, {}};
        const xcb_window_t* first = xcb_query_tree_children(reply.get());
        return {reply->parent, {first, first + xcb_query_tree_children_length(reply.get())}};
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

class X11WindowLookup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0') << "run under tests/linux/x11-session";
        // The server gives a departed client's ids to the next one: a window
        // of ours (xterm's) would take the id of one of the test before,
        // and a manager that still lists that one (fluxbox) would never
        // manage ours.
        ServerView server;
        ASSERT_TRUE(ServerView::eventually([&] { return server.manager_lists_only_live_windows(); }));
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

TEST_F(X11WindowLookup, OfTwoWindowsRaisedInTurnTheOneOnTopWins) {
    // Raised as a taskbar raises them (_NET_ACTIVE_WINDOW); the lookup is
    // asked once the server itself stacks the frames so.
    TestWindow shown({"--outer", "300x200", "--at", "10,20", "--also", "310x210@30,40"});
    ASSERT_TRUE(shown.ready_ok);
    ASSERT_FALSE(shown.also.empty());
    const WindowBounds first = {10, 20, 300, 200}, second = {30, 40, 310, 210};
    ServerView server;
    const xcb_window_t windows[] = {window_id(shown.window), window_id(shown.also)};
    ASSERT_TRUE(server.stacked_above(windows[1], windows[0]));
    EXPECT_EQ(find_app_window(shown.self()), second);
    for (int turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE(turn);
        const int raised = turn % 2 == 0 ? 0 : 1;
        command_output("xdotool windowactivate " + std::to_string(windows[raised]));
        ASSERT_TRUE(ServerView::eventually(
            [&] { return server.stacked_above(windows[raised], windows[1 - raised]); }));
        EXPECT_EQ(find_app_window(shown.self()), raised == 0 ? first : second);
    }
}

TEST_F(X11WindowLookup, AShadedWindowIsPassedOverAsOneTooSmallWouldBe) {
    TestWindow shown({"--outer", "300x200", "--at", "10,20", "--also", "310x210@30,40"});
    ASSERT_TRUE(shown.ready_ok);
    ASSERT_FALSE(shown.also.empty());
    const xcb_window_t lower = window_id(shown.window), upper = window_id(shown.also);
    ServerView server;
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{30, 40, 310, 210}));

    // Rolled up into its title bar, the upper one leaves the one behind it.
    ASSERT_TRUE(server.change_state(upper, true, "_NET_WM_STATE_SHADED"));
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{10, 20, 300, 200}));
    ASSERT_TRUE(server.change_state(lower, true, "_NET_WM_STATE_SHADED"));
    EXPECT_EQ(find_app_window(shown.self()), std::nullopt);

    ASSERT_TRUE(server.change_state(upper, false, "_NET_WM_STATE_SHADED"));
    const WindowBounds unrolled = {30, 40, 310, 210};
    EXPECT_EQ(lookup_until(shown.self(),
                           [&](const std::optional<WindowBounds>& found) { return found == unrolled; }),
              unrolled);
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
        ASSERT_TRUE(xcb_library_loaded());
        ASSERT_NE(x_resource_extension(), nullptr);
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(connection, x_resource_extension());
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

// Run in a session of its own: the test kills the window manager, which
// leaves its root properties (the client lists, the frame extents, the
// states of the windows) behind.
class WindowManagerGone : public X11WindowLookup {
protected:
    void SetUp() override {
        X11WindowLookup::SetUp();
        const char* pid = std::getenv("X11_SESSION_WM_PID");
        ASSERT_TRUE(pid != nullptr && *pid != '\0') << "run under tests/linux/x11-session";
        manager_ = static_cast<pid_t>(std::stol(pid));
    }
    pid_t manager_ = 0;
};

TEST_F(WindowManagerGone, WindowsAreWhereTheServerHasThemOnceTheManagerIsKilled) {
    TestWindow shown({"--outer", "300x200", "--at", "10,20", "--also", "310x210@30,40"});
    ASSERT_TRUE(shown.ready_ok);
    const xcb_window_t lower = window_id(shown.window), upper = window_id(shown.also);
    ServerView server;
    // A shaded window, the manager's word that outlives it.
    ASSERT_TRUE(server.change_state(upper, true, "_NET_WM_STATE_SHADED"));
    EXPECT_EQ(find_app_window(shown.self()), (WindowBounds{10, 20, 300, 200}));

    ASSERT_EQ(kill(manager_, SIGKILL), 0);
    // The server gives the windows back to the root where they are.
    ASSERT_TRUE(ServerView::eventually(
        [&] { return server.parent(lower) == server.root() && server.parent(upper) == server.root(); }));
    const auto stacked = server.children_of_root();
    const bool upper_on_top =
        std::find(stacked.begin(), stacked.end(), upper) > std::find(stacked.begin(), stacked.end(), lower);
    const std::string top = upper_on_top ? shown.also : shown.window;
    const std::string bottom = upper_on_top ? shown.window : shown.also;

    // The window's own geometry: no frame is drawn around it any more.
    const std::string info = command_output("xwininfo -id " + top);
    const WindowBounds own = {number_after(info, "Absolute upper-left X:"),
                              number_after(info, "Absolute upper-left Y:"), number_after(info, "Width:"),
                              number_after(info, "Height:")};
    EXPECT_EQ(find_app_window(shown.self()), own);

    // The server's stacking, raised without a manager.
    command_output("xdotool windowraise " + bottom);
    ASSERT_TRUE(
        ServerView::eventually([&] { return server.stacked_above(window_id(bottom), window_id(top)); }));
    const std::string raised = command_output("xwininfo -id " + bottom);
    EXPECT_EQ(find_app_window(shown.self()),
              (WindowBounds{number_after(raised, "Absolute upper-left X:"),
                            number_after(raised, "Absolute upper-left Y:"), number_after(raised, "Width:"),
                            number_after(raised, "Height:")}));

    // A window shown since, which no list of the dead manager names; its
    // own border is part of it.
    TestWindow later({"--unmanaged", "--outer", "200x150", "--at", "500,400", "--border", "3"});
    ASSERT_TRUE(later.ready_ok);
    EXPECT_EQ(find_app_window(later.self()), (WindowBounds{500, 400, 200, 150}));

    // A client that takes over the root as a window manager does, without
    // saying which windows it manages and what frames it draws: nothing
    // is known for sure then.
    {
        ServerView manager;
        const std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        Owned<xcb_generic_error_t> refused(xcb_request_check(
            manager.connection(), xcb_change_window_attributes_checked(manager.connection(), manager.root(),
                                                                       XCB_CW_EVENT_MASK, &redirect)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(find_app_window(later.self()), std::nullopt);
    }
    EXPECT_EQ(lookup_until_found(later.self()), (WindowBounds{500, 400, 200, 150}));

    // The root naming a window that exists but does not name itself back
    // is no sign of a manager; one that names itself is, whose lists then
    // say which windows count (and they name none shown since it died).
    const xcb_window_t check = window_id(later.window);
    ASSERT_TRUE(server.set_window_property(server.root(), "_NET_SUPPORTING_WM_CHECK", check));
    EXPECT_EQ(find_app_window(later.self()), (WindowBounds{500, 400, 200, 150}));
    ASSERT_TRUE(server.set_window_property(check, "_NET_SUPPORTING_WM_CHECK", check));
    EXPECT_EQ(find_app_window(later.self()), std::nullopt);
}

}  // namespace
}  // namespace sidecar
