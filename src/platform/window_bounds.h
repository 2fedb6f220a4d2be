// Where an application's window lies: find_app_window, implemented by each
// platform, gives the first normal on-screen window of at least
// MIN_WINDOW_SIDE by MIN_WINDOW_SIDE points that belongs to the process or to
// the process the system holds responsible for it.
//
// Keeps no state; each call takes a fresh look at the screen and lets go of
// it before it returns. Called on the main thread; takes no lock of ours.
#pragma once

#include <cstdint>
#include <optional>

namespace sidecar {

// A window's rectangle in points, in the window server's global screen
// coordinates, exactly as the window list gives it.
struct WindowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

inline constexpr double MIN_WINDOW_SIDE = 100.0;

// `pid` is any unsigned 32-bit number; it reaches the system as the process
// id with the same 32 bits, so values above 2147483647 become negative.
// Returns none when there is no window list or no qualifying window in it.
std::optional<WindowBounds> find_app_window(std::uint32_t pid);

}  // namespace sidecar
