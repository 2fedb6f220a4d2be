// The CoreGraphics substitute: window-list snapshots built from the model
// of window_model.h, and bounds dictionaries read back into rectangles.
#include "platform/substitute/core_graphics.h"

#include "platform/substitute/window_model.h"

extern "C" {

// Constant strings, as the system's keys are: never counted, never freed.
const CFStringRef kCGWindowOwnerPID = sidecar::substitute::create_constant_string("kCGWindowOwnerPID");
const CFStringRef kCGWindowLayer = sidecar::substitute::create_constant_string("kCGWindowLayer");
const CFStringRef kCGWindowBounds = sidecar::substitute::create_constant_string("kCGWindowBounds");

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window) {
    using namespace sidecar::substitute;
    // Copied out of the model first: the values' makers run without its lock.
    std::optional<std::vector<WindowEntry>> listed = detail::listed_windows(option, relative_to_window);
    if (!listed) return nullptr;

    std::vector<CFTypeRef> dictionaries;
    for (const WindowEntry& entry : *listed) {
        std::vector<std::pair<CFStringRef, CFTypeRef>> members;
        auto add = [&members](const char* key, const WindowValue& value) {
            if (value) members.emplace_back(create_string(key), value());
        };
        add("kCGWindowOwnerPID", entry.owner_pid);
        add("kCGWindowLayer", entry.layer);
        add("kCGWindowBounds", entry.bounds);
        for (const auto& [key, value] : entry.other) add(key.c_str(), value);
        dictionaries.push_back(create_dictionary(std::move(members)));
    }
    return create_array(std::move(dictionaries));
}

// Reads each of "X", "Y", "Width" and "Height" that is a number converting
// exactly to a double. Given something that is not a dictionary it stops the
// process, as CFDictionaryGetValue does. True only when all four are read; on false the ones
// that were read are stored all the same (the system promises nothing about
// the rectangle then), so a caller that ignores the answer shows.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dictionary, CGRect* rect) {
    using namespace sidecar::substitute;
    detail::log_window_call("CGRectMakeWithDictionaryRepresentation");
    if (dictionary == nullptr || rect == nullptr) return false;

    static const CFStringRef X = create_constant_string("X");
    static const CFStringRef Y = create_constant_string("Y");
    static const CFStringRef WIDTH = create_constant_string("Width");
    static const CFStringRef HEIGHT = create_constant_string("Height");
    bool all = true;
    auto read = [&](CFStringRef key, CGFloat& field) {
        auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key));
        double value = 0;
        if (number != nullptr && CFGetTypeID(number) == CFNumberGetTypeID() &&
            CFNumberGetValue(number, kCFNumberFloat64Type, &value)) {
            field = value;
        } else {
            all = false;
        }
    };
    read(X, rect->origin.x);
    read(Y, rect->origin.y);
    read(WIDTH, rect->size.width);
    read(HEIGHT, rect->size.height);
    return all;
}

}  // extern "C"
