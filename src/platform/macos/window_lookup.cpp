// Compiles unchanged against the macOS SDK and against the substitute:
// only the system's own names and signatures, all from platform.h.
#include "platform/macos/cf_ref.h"
#include "platform/macos/platform.h"
#include "platform/window_bounds.h"

namespace sidecar {

namespace {

constexpr CGWindowListOption ON_SCREEN_WITHOUT_DESKTOP =
    kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements;

// Whether value is there and of the type `type_id` names: CoreFoundation
// does not check what its functions are given, and reading a number out of
// anything else is undefined.
bool is_of_type(CFTypeRef value, CFTypeID type_id) {
    return value != nullptr && CFGetTypeID(value) == type_id;
}

// The dictionary's number under `key` as a 32-bit signed integer; none when
// the key is absent, the value is not a number or does not convert exactly.
std::optional<std::int32_t> int32_member(CFDictionaryRef window, CFStringRef key) {
    auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(window, key));
    if (!is_of_type(number, CFNumberGetTypeID())) return std::nullopt;
    std::int32_t value = 0;
    if (!CFNumberGetValue(number, kCFNumberSInt32Type, &value)) return std::nullopt;
    return value;
}

// Written so that a NaN side fails.
bool wide_enough(double side) {
    return side >= MIN_WINDOW_SIDE;
}

// The bounds of `window` when it is a qualifying window of either process.
std::optional<WindowBounds> qualifying_bounds(CFDictionaryRef window, pid_t pid, pid_t responsible) {
    std::optional<std::int32_t> owner = int32_member(window, kCGWindowOwnerPID);
    if (!owner || (*owner != responsible && *owner != pid)) return std::nullopt;

    std::optional<std::int32_t> layer = int32_member(window, kCGWindowLayer);
    if (!layer || *layer != 0) return std::nullopt;

    auto bounds = static_cast<CFDictionaryRef>(CFDictionaryGetValue(window, kCGWindowBounds));
    if (!is_of_type(bounds, CFDictionaryGetTypeID())) return std::nullopt;
    CGRect rect = {{0, 0}, {0, 0}};
    if (!CGRectMakeWithDictionaryRepresentation(bounds, &rect)) return std::nullopt;
    if (!wide_enough(rect.size.width) || !wide_enough(rect.size.height)) return std::nullopt;

    return WindowBounds{rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
}

// The first qualifying window in the list's order. Borrows `windows`.
std::optional<WindowBounds> first_qualifying_window(CFArrayRef windows, pid_t pid, pid_t responsible) {
    CFIndex count = CFArrayGetCount(windows);
    for (CFIndex i = 0; i < count; ++i) {
        auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(windows, i));
        if (std::optional<WindowBounds> found = qualifying_bounds(window, pid, responsible)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WindowBounds> find_app_window(std::uint32_t requested) {
    const auto pid = static_cast<pid_t>(requested);  // the same 32 bits
    pid_t responsible = pid;
    // Private to the system, so it may be missing: then the pid alone counts.
    if (responsibility_get_pid_responsible_for_pid != nullptr) {
        responsible = responsibility_get_pid_responsible_for_pid(pid);
        if (responsible <= 0) responsible = pid;
    }

    std::optional<WindowBounds> found;
    {
        CFRef<CFArrayRef> windows(CGWindowListCopyWindowInfo(ON_SCREEN_WITHOUT_DESKTOP, kCGNullWindowID));
        if (!windows) return std::nullopt;
        found = first_qualifying_window(windows.get(), pid, responsible);
    }  // the snapshot is released here; `found` holds copies only
    return found;
}

}  // namespace sidecar
