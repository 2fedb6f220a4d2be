// x11-test-window: one window of exactly the kind a test asks for, on
// $DISPLAY, for the window lookup's tests. Prints
//   ready <window id> <own pid> <deepest descendant's pid> [<second window id>]
// once the window manager has listed the window (and, unless it starts
// iconic, mapped it and given it its size), then holds it until its standard
// input ends. Exits with 1 and a message on standard error when it cannot.
//
//   --outer WxH        size as the user sees it, frame included
//   --at X,Y           where the frame's corner goes (a user-given position)
//   --type A[,B...]    _NET_WM_WINDOW_TYPE, atom names in order; "" sets none
//   --transient        WM_TRANSIENT_FOR names a second (unmapped) window of ours
//   --iconic           starts iconified
//   --no-pid           no _NET_WM_PID
//   --pid N            _NET_WM_PID is N instead of our pid
//   --machine NAME     WM_CLIENT_MACHINE (default: this machine's name)
//   --claim-hidden     says _NET_WM_STATE_HIDDEN of itself while mapped
//   --descendants N    a chain of N processes below this one, none with a window
//   --also WxH@X,Y     a second window like the first, shown after it (so above it)
//   --unmanaged        for a display without a window manager: ready once
//                      mapped, at --at, its border included in --outer
//   --border N         the window's own X border, N pixels wide
//   --grab             grabs the server once ready, until standard input ends
//   --child ARG...     once ready, runs x11-test-window ARG... as a child
//                      (whose ready line follows ours on the same output)
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::uint32_t outer_width = 400;
    std::uint32_t outer_height = 300;
    std::optional<std::pair<int, int>> at;
    std::optional<std::vector<std::string>> types;
    bool transient = false;
    bool iconic = false;
    bool no_pid = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> machine;
    bool claim_hidden = false;
    int descendants = 0;
    std::optional<std::array<std::uint32_t, 4>> also;  // width, height, x, y
    bool unmanaged = false;
    std::uint16_t border = 0;
    bool grab = false;
    std::vector<char*> child;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "x11-test-window: %s\n", why.c_str());
    std::exit(1);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--outer") {
            if (std::sscanf(value().c_str(), "%ux%u", &options.outer_width, &options.outer_height) != 2)
                fail("WxH");
        } else if (arg == "--at") {
            int x = 0, y = 0;
            if (std::sscanf(value().c_str(), "%d,%d", &x, &y) != 2) fail("X,Y");
            options.at = std::make_pair(x, y);
        } else if (arg == "--type") {
            options.types = split(value(), ',');
        } else if (arg == "--transient") {
            options.transient = true;
        } else if (arg == "--iconic") {
            options.iconic = true;
        } else if (arg == "--no-pid") {
            options.no_pid = true;
        } else if (arg == "--pid") {
            options.pid = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (arg == "--machine") {
            options.machine = value();
        } else if (arg == "--claim-hidden") {
            options.claim_hidden = true;
        } else if (arg == "--descendants") {
            options.descendants = std::stoi(value());
        } else if (arg == "--also") {
            std::array<std::uint32_t, 4> also{};
            if (std::sscanf(value().c_str(), "%ux%u@%u,%u", &also[0], &also[1], &also[2], &also[3]) != 4) {
                fail("WxH@X,Y");
            }
            options.also = also;
        } else if (arg == "--unmanaged") {
            options.unmanaged = true;
        } else if (arg == "--border") {
            options.border = static_cast<std::uint16_t>(std::stoul(value()));
        } else if (arg == "--child") {
            options.child.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--grab") {
            options.grab = true;
        } else {
            fail("unknown option " + arg);
        }
    }
    return options;
}

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

xcb_connection_t* connection = nullptr;

xcb_atom_t atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    if (!reply) fail("cannot intern " + name);
    return reply->atom;
}

void set_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                  std::uint32_t count, const void* data) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, format, count, data);
}

std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* first = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return {first, first + xcb_get_property_value_length(reply.get()) / 4};
}

bool viewable(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!reply) return std::nullopt;
    return std::make_pair(std::uint32_t{reply->width}, std::uint32_t{reply->height});
}

// Polls until `done` holds; fails after a generous bound.
template <class Condition>
void wait_until(const char* what, Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) fail(std::string("timed out waiting until ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A chain of `depth` processes below this one; returns the deepest pid (or
// ours for 0). Each dies with its parent.
pid_t start_descendants(int depth) {
    int report[2];
    if (pipe(report) != 0) fail("pipe");
    const pid_t first = fork();
    if (first < 0) fail("fork");
    if (first == 0) {
        for (int level = 1;; ++level) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (level == depth) break;
            const pid_t next = fork();
            if (next < 0) _exit(1);
            if (next > 0) {
                for (;;) pause();
            }
        }
        const pid_t self = getpid();
        if (write(report[1], &self, sizeof self) != sizeof self) _exit(1);
        for (;;) pause();
    }
    pid_t deepest = 0;
    if (read(report[0], &deepest, sizeof deepest) != sizeof deepest) fail("no descendant");
    close(report[0]);
    close(report[1]);
    return deepest;
}

const xcb_screen_t* screen = nullptr;

// Waits until the manager lists no window with an id of the range the server
// gave this connection. The server hands a departed client's range to the
// next one, so our first window takes the id of a window that has just gone;
// a manager that has not yet let go of that one (fluxbox) takes our new
// window for it and never manages it.
void wait_for_the_manager_to_forget_our_ids() {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_atom_t stacking = atom("_NET_CLIENT_LIST_STACKING");
    wait_until("the manager lists no window of an earlier client with our ids", [&] {
        for (std::uint32_t listed : cardinals(screen->root, stacking, XCB_ATOM_WINDOW)) {
            if ((listed & ~setup->resource_id_mask) == setup->resource_id_base) return false;
        }
        return true;
    });
}

// Creates, maps and sizes one window as `options` asks, at `at` with the
// outer size `outer`; returns once the manager shows it (or, iconic, lists it).
xcb_window_t show_window(const Options& options, std::pair<std::uint32_t, std::uint32_t> outer,
                         std::optional<std::pair<int, int>> at) {
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {screen->white_pixel, screen->black_pixel,
                                    XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    const auto inner = [&](std::uint32_t side) {
        return static_cast<std::uint16_t>(side - 2 * options.border);
    };
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, inner(outer.first),
                      inner(outer.second), options.border, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
    const char title[] = "x11-test-window";
    set_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string machine = options.machine.value_or(host);
    set_property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                 static_cast<std::uint32_t>(machine.size()), machine.data());
    if (!options.no_pid) {
        const std::uint32_t pid = options.pid.value_or(static_cast<std::uint32_t>(getpid()));
        set_property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (options.types) {
        std::vector<xcb_atom_t> types;
        for (const std::string& name : *options.types) types.push_back(atom(name));
        set_property(window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                     static_cast<std::uint32_t>(types.size()), types.data());
    }
    if (options.transient) {
        const xcb_window_t leader = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, leader, screen->root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        set_property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &leader);
    }
    // WM_NORMAL_HINTS: a user-given position, so the manager puts it there.
    if (at) {
        std::uint32_t hints[18] = {};
        hints[0] = 1;  // USPosition
        hints[1] = static_cast<std::uint32_t>(at->first);
        hints[2] = static_cast<std::uint32_t>(at->second);
        set_property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        const std::uint32_t place[] = {hints[1], hints[2]};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    }
    if (options.iconic) {
        const std::uint32_t hints[9] = {2, 0, 3};  // StateHint, IconicState
        set_property(window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    }
    xcb_map_window(connection, window);
    xcb_flush(connection);
    if (options.unmanaged) {
        wait_until("mapped", [&] { return viewable(window); });
        return window;
    }

    const xcb_atom_t stacking = atom("_NET_CLIENT_LIST_STACKING");
    wait_until("listed", [&] {
        for (std::uint32_t listed : cardinals(screen->root, stacking, XCB_ATOM_WINDOW)) {
            if (listed == window) return true;
        }
        return false;
    });
    if (options.iconic) return window;

    wait_until("mapped", [&] { return viewable(window); });
    // The frame is known now: size the client so that frame and client
    // together measure what was asked for.
    const xcb_atom_t frame_atom = atom("_NET_FRAME_EXTENTS");
    std::vector<std::uint32_t> frame;
    wait_until("framed",
               [&] { return (frame = cardinals(window, frame_atom, XCB_ATOM_CARDINAL)).size() == 4; });
    const std::uint32_t width = outer.first - frame[0] - frame[1];
    const std::uint32_t height = outer.second - frame[2] - frame[3];
    const std::uint32_t size[] = {width, height};
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(connection);
    wait_until("sized", [&] { return client_size(window) == std::make_pair(width, height); });
    if (options.claim_hidden) {
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        set_property(window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &hidden);
    }
    return window;
}

// Runs x11-test-window again as our child, on our standard input and output.
void start_child(const std::vector<char*>& arguments) {
    std::vector<char*> argv = {const_cast<char*>("x11-test-window")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const pid_t deepest = options.descendants > 0 ? start_descendants(options.descendants) : getpid();

    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) fail("cannot open the display");
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // Without a manager, the list on the root is what a dead one left.
    if (!options.unmanaged) wait_for_the_manager_to_forget_our_ids();

    const xcb_window_t window = show_window(options, {options.outer_width, options.outer_height}, options.at);
    xcb_window_t second = XCB_WINDOW_NONE;
    if (options.also) {
        const auto& also = *options.also;
        second = show_window(options, {also[0], also[1]},
                             std::make_pair(static_cast<int>(also[2]), static_cast<int>(also[3])));
    }
    if (options.grab) xcb_grab_server(connection);
    // A round trip, so that everything above has reached the server.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    std::printf("ready %u %d %d", window, static_cast<int>(getpid()), static_cast<int>(deepest));
    if (second != XCB_WINDOW_NONE) std::printf(" %u", second);
    std::printf("\n");
    std::fflush(stdout);
    if (!options.child.empty()) start_child(options.child);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    xcb_disconnect(connection);
    return 0;
}
