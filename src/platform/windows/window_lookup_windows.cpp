// Windows' app.window: the top-level windows in z-order from the top, the
// first normal one shown on the desktop that belongs to the process or to
// its nearest ancestor with such a window. Bounds are the visible frame
// DWM draws, in the desktop's physical pixels (the sidecar is per-monitor
// DPI aware, so no monitor's scale enters them).
#include <dwmapi.h>
#include <windows.h>

#include <new>
#include <vector>

#include "platform/window_bounds.h"
#include "platform/windows/snapshot_process_tree.h"

namespace sidecar {

namespace {

struct ShownWindow {
    DWORD pid = 0;
    WindowBounds bounds;
};

// How far up the process tree a lookup goes; a tree is rarely a tenth as
// deep, and a loop in stale parent ids ends here too.
constexpr int MAX_ANCESTORS = 64;

// The visible frame: DWM's extended frame bounds leave out the invisible
// resize borders; where DWM does not answer (composition off, a system
// without it), the window rectangle.
bool frame_bounds(HWND window, RECT& frame) {
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)))
        return true;
    return GetWindowRect(window, &frame) != 0;
}

// Shown on the desktop as an application's window: visible, not minimised,
// not cloaked (on another virtual desktop, or a suspended store app's),
// owned by no other window and not a tool window (palettes, tooltips).
bool is_normal_shown_window(HWND window) {
    if (!IsWindowVisible(window) || IsIconic(window)) return false;
    if (GetWindow(window, GW_OWNER) != nullptr) return false;
    if ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) return false;
    DWORD cloaked = 0;
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked != 0) {
        return false;
    }
    return true;
}

struct Collection {
    std::vector<ShownWindow> windows;
    bool out_of_memory = false;
};

BOOL CALLBACK collect_window(HWND window, LPARAM context) noexcept {
    Collection& collection = *reinterpret_cast<Collection*>(context);
    if (!is_normal_shown_window(window)) return TRUE;
    RECT frame{};
    if (!frame_bounds(window, frame)) return TRUE;
    const double width = static_cast<double>(frame.right) - frame.left;
    const double height = static_cast<double>(frame.bottom) - frame.top;
    if (width < MIN_WINDOW_SIDE || height < MIN_WINDOW_SIDE) return TRUE;
    DWORD pid = 0;
    if (GetWindowThreadProcessId(window, &pid) == 0) return TRUE;
    try {
        collection.windows.push_back(
            {pid, {static_cast<double>(frame.left), static_cast<double>(frame.top), width, height}});
    } catch (const std::bad_alloc&) {
        collection.out_of_memory = true;
        return FALSE;
    }
    return TRUE;
}

const ShownWindow* first_window_of(const std::vector<ShownWindow>& windows, DWORD pid) {
    for (const ShownWindow& window : windows) {
        if (window.pid == pid) return &window;
    }
    return nullptr;
}

}  // namespace

std::optional<WindowBounds> find_app_window(std::uint32_t pid) {
    Collection collection;
    // EnumWindows goes through the top-level windows from the top of the
    // z-order down.
    if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&collection)) || collection.out_of_memory) {
        return std::nullopt;
    }
    if (collection.windows.empty()) return std::nullopt;
    if (const ShownWindow* own = first_window_of(collection.windows, pid)) return own->bounds;

    const SnapshotProcessTree tree = SnapshotProcessTree::take();
    DWORD candidate = pid;
    for (int step = 0; step < MAX_ANCESTORS; ++step) {
        const std::optional<DWORD> parent = tree.parent(candidate);
        if (!parent) return std::nullopt;
        candidate = *parent;
        if (const ShownWindow* found = first_window_of(collection.windows, candidate)) return found->bounds;
    }
    return std::nullopt;
}

}  // namespace sidecar
