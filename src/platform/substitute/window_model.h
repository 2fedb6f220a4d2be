// The in-memory window server behind the CoreGraphics and responsibility
// substitutes: the window list that CGWindowListCopyWindowInfo serves, the
// table that responsibility_get_pid_responsible_for_pid answers from, and a
// log of the calls made to them. Tests set a model up in a few lines:
//
//     substitute::WindowModel model;
//     model.windows = {substitute::window(41, {0, 25, 1440, 875}),
//                      substitute::window(42, {10, 10, 300, 200}, /*layer=*/25)};
//     model.windows[0].owner_pid = substitute::text("41");  // does not convert
//     model.responsible = {{42, 41}};
//     substitute::set_window_model(std::move(model));
//
// Every snapshot builds new CoreFoundation objects from the model, so the
// object counts of core_foundation.h show whether the caller released the
// array it was given. Thread-safe; the model is meant to be set while no
// lookup runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/substitute/core_graphics.h"

namespace sidecar::substitute {

// Makes one value of a window dictionary, a new object owned by the caller,
// each time it is called. An empty WindowValue stands for a key that the
// dictionary does not have.
using WindowValue = std::function<CFTypeRef()>;

WindowValue number_i32(std::int32_t value);
WindowValue number_i64(std::int64_t value);
WindowValue number_f64(double value);
WindowValue text(std::string utf8);
// A dictionary of the given members, in the given order; empty values are
// left out.
WindowValue dictionary(std::vector<std::pair<std::string, WindowValue>> members);

struct WindowRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A bounds dictionary as the window server writes it: "X", "Y", "Width"
// and "Height", each a 64-bit floating-point number.
WindowValue bounds(WindowRect rect);
// The same with the member `key` given `value` instead (an empty value
// leaves the member out).
WindowValue bounds_with(WindowRect rect, const std::string& key, WindowValue value);

// One entry of the window list.
struct WindowEntry {
    WindowValue owner_pid;  // kCGWindowOwnerPID
    WindowValue layer;      // kCGWindowLayer
    WindowValue bounds;     // kCGWindowBounds
    // Other members, which the lookup has no use for.
    std::vector<std::pair<std::string, WindowValue>> other;
    // An off-screen window, or a desktop element, is left out of a list
    // asked for with kCGWindowListOptionOnScreenOnly, or with
    // kCGWindowListExcludeDesktopElements.
    bool on_screen = true;
    bool desktop_element = false;
};

// An on-screen window of `owner` with an int32 owner pid, an int32 layer and
// the bounds dictionary of `rect`.
WindowEntry window(pid_t owner, WindowRect rect, std::int32_t layer = 0);

// The answer of responsibility_get_pid_responsible_for_pid when the pid is
// not in the table: the pid itself, as for an application.
inline constexpr std::optional<pid_t> RESPONSIBLE_IS_SELF = std::nullopt;

struct WindowModel {
    // In the window server's order, front to back.
    std::vector<WindowEntry> windows;
    // CGWindowListCopyWindowInfo returns no array at all.
    bool no_window_list = false;
    // pid -> the answer of responsibility_get_pid_responsible_for_pid, any
    // value: another pid, the pid itself, 0, or -1 for a failed lookup.
    std::map<pid_t, pid_t> responsible;
    // The answer for pids not in the table: RESPONSIBLE_IS_SELF, or a fixed
    // value such as -1 (every lookup fails).
    std::optional<pid_t> unlisted_responsible = RESPONSIBLE_IS_SELF;
    // false: the system exports no responsibility lookup at all.
    bool responsibility_lookup_exists = true;
};

// Replaces the model, and clears the call log and the count of bad calls.
void set_window_model(WindowModel model);
// An empty window list, an empty responsibility table; clears the log.
void reset_window_model();

// The calls made since the model was set, in order, as text:
//   "responsibility_get_pid_responsible_for_pid(<pid>)"
//   "CGWindowListCopyWindowInfo(<options>, <relative window>)"
//   "CGRectMakeWithDictionaryRepresentation"
// The log holds at least the latest MAX_LOGGED_WINDOW_CALLS / 2 calls.
inline constexpr std::size_t MAX_LOGGED_WINDOW_CALLS = 100'000;
std::vector<std::string> window_calls();

// The window list is only ever asked for on-screen windows without desktop
// elements (options 17) relative to no window (kCGNullWindowID): a call
// with other arguments gets no array and is counted here.
inline constexpr CGWindowListOption EXPECTED_WINDOW_LIST_OPTIONS = 17;
std::size_t bad_window_list_calls();

namespace detail {

// For core_graphics.cpp. Logs one window-list call and, when its arguments
// are the expected ones and the model has a list, returns the entries that
// the list shows, in order.
std::optional<std::vector<WindowEntry>> listed_windows(CGWindowListOption options,
                                                       CGWindowID relative_to_window);
void log_window_call(std::string call);

}  // namespace detail

}  // namespace sidecar::substitute
