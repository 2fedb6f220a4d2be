// Our stand-in for the CoreGraphics window list, for builds without the
// macOS SDK: the same names and signatures, served over the in-memory window
// list of window_model.h.
#pragma once

#include <cstdint>

#include "platform/substitute/core_foundation.h"

extern "C" {

typedef double CGFloat;
struct CGPoint {
    CGFloat x;
    CGFloat y;
};
struct CGSize {
    CGFloat width;
    CGFloat height;
};
struct CGRect {
    CGPoint origin;
    CGSize size;
};

typedef std::uint32_t CGWindowID;
typedef std::uint32_t CGWindowListOption;

enum : CGWindowListOption { kCGWindowListOptionOnScreenOnly = 1, kCGWindowListExcludeDesktopElements = 16 };
enum : CGWindowID { kCGNullWindowID = 0 };

extern const CFStringRef kCGWindowOwnerPID;
extern const CFStringRef kCGWindowLayer;
extern const CFStringRef kCGWindowBounds;

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window);
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dictionary, CGRect* rect);

}  // extern "C"
