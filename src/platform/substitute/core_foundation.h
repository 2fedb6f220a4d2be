// Our stand-in for the part of CoreFoundation the sidecar calls, for builds
// without the macOS SDK. Same names and signatures as the system's, so the
// platform code compiles unchanged against either.
//
// Objects are reference counted. The substitute counts live objects and
// releases of objects that are not alive, so a test can prove that nothing
// leaked and nothing was released twice. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {

typedef unsigned char Boolean;
typedef long CFIndex;
typedef std::uint32_t CFStringEncoding;
typedef CFIndex CFNumberType;

struct SubstituteCFObject;
typedef const void* CFTypeRef;
typedef const struct SubstituteCFObject* CFStringRef;
typedef const struct SubstituteCFObject* CFNumberRef;
typedef const struct SubstituteCFObject* CFArrayRef;
typedef const struct SubstituteCFObject* CFDictionaryRef;

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };
enum : CFNumberType { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4, kCFNumberFloat64Type = 6 };

CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);
void CFRelease(CFTypeRef object);

}  // extern "C"

namespace sidecar::substitute {

// Each create_ function returns a new object with one reference, owned by
// the caller.
CFStringRef create_string(std::string_view utf8);
// A string whose conversion to a C string always fails.
CFStringRef create_unconvertible_string(CFIndex length);
CFNumberRef create_number_i32(std::int32_t value);
CFNumberRef create_number_i64(std::int64_t value);
CFNumberRef create_number_f64(double value);
// Takes over the references of values.
CFArrayRef create_array(std::vector<CFTypeRef> values);
// Keys are compared by content; takes over the references of keys and values.
CFDictionaryRef create_dictionary(std::vector<std::pair<CFStringRef, CFTypeRef>> members);

CFTypeRef retain(CFTypeRef object);

// Objects created and not yet released to zero.
std::size_t live_objects();
// CFRelease calls on something that was not a live object.
std::size_t bad_releases();

}  // namespace sidecar::substitute
