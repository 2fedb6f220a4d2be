// Our stand-in for the part of CoreFoundation the sidecar calls, for builds
// without the macOS SDK. Same names and signatures as the system's, so the
// platform code compiles unchanged against either.
//
// Objects are reference counted. The substitute counts live objects and
// releases of objects that are not alive, so a test can prove that nothing
// leaked and nothing was released twice. Thread-safe.
//
// A reference is a handle into a registry of live objects, never a pointer
// to memory: handles are not reused, so a release or a use of an object that
// is already gone is found and counted every time instead of touching freed
// memory. Such a call changes nothing and gives the failure answer (0,
// nullptr, false). A call on a live object of another kind (the length of a
// number, a number read out of a string) is undefined behaviour on a Mac, so
// here it writes what happened to standard error and stops the process:
// callers compare CFGetTypeID with the type they expect first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef std::uint32_t CFStringEncoding;
typedef CFIndex CFNumberType;

// Each kind its own incomplete type, as in the SDK, so that handing one
// where another is wanted fails to compile here as it would on a Mac.
typedef const void* CFTypeRef;
typedef const struct SubstituteCFString* CFStringRef;
typedef const struct SubstituteCFNumber* CFNumberRef;
typedef const struct SubstituteCFArray* CFArrayRef;
typedef const struct SubstituteCFDictionary* CFDictionaryRef;
typedef const struct SubstituteCFURL* CFURLRef;
typedef struct SubstituteCFBundle* CFBundleRef;
// Only the default allocator (null) is ever passed.
typedef const struct SubstituteCFAllocator* CFAllocatorRef;
// Run loops are never made or run here; only their references are passed.
typedef struct SubstituteCFRunLoop* CFRunLoopRef;

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };
enum : CFNumberType { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4, kCFNumberFloat64Type = 6 };

// The object's type, to compare with the GetTypeID of the type expected; 0
// (and a bad use) for an object that is not alive.
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFURLGetTypeID(void);
CFTypeID CFBundleGetTypeID(void);

extern const CFAllocatorRef kCFAllocatorDefault;

CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
// Converts to kCFNumberSInt32Type, kCFNumberSInt64Type or
// kCFNumberFloat64Type. True when the value is represented exactly; when it
// is fractional or out of range, false, and (as the system does) an
// approximate value is still stored: truncated toward zero and saturated
// for a double, the low bits for a 64-bit integer, 0 for a NaN. Any other
// type: false and nothing is stored. An object that is not a number stops
// the process (above).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
// In UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
// length * 3 for UTF-8; -1 (kCFNotFound) for any other encoding, a negative
// length or an overflow.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// UTF-8 only. False, leaving the buffer as it was, when the buffer cannot
// hold the bytes and the terminating NUL, or the string is unconvertible.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);
void CFRelease(CFTypeRef object);

// A new URL of the file-system path in buffer's bufLen bytes (the caller
// releases it); null for a null buffer or a negative length. Any other
// allocator than the default stops the process.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
// A new bundle for the directory the URL names (the caller releases it), or
// null when no bundle of the table (set_bundles) lies there. Trailing
// slashes of the URL's path do not count. An object that is not a URL
// stops the process.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// The bundle's identifier, or null when its Info.plist gives none. Under
// the Get rule: the bundle owns the string, which goes with it; a caller
// that releases it makes the bundle's own release a bad one. An object
// that is not a bundle stops the process.
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);

}  // extern "C"

namespace sidecar::substitute {

// Each create_ function returns a new object with one reference, owned by
// the caller.
//
// Text that is not valid UTF-8 makes an unconvertible string whose length
// is its number of bytes.
CFStringRef create_string(std::string_view utf8);
// A string whose conversion to a C string always fails.
CFStringRef create_unconvertible_string(CFIndex length);
CFNumberRef create_number_i32(std::int32_t value);
CFNumberRef create_number_i64(std::int64_t value);
CFNumberRef create_number_f64(double value);
// Takes over the references of values. Releasing the array releases them.
// A value that is null or not a live object is left out (and counted as a
// bad use when it is not null).
CFArrayRef create_array(std::vector<CFTypeRef> values);
// Keys are compared by content; takes over the references of keys and
// values, and releasing the dictionary releases them. For a key given twice
// the last member wins. Members with a null or dead key or value are left
// out, like array values.
CFDictionaryRef create_dictionary(std::vector<std::pair<CFStringRef, CFTypeRef>> members);

// A string that lives as long as the process, like the system's constant
// keys: it is never counted among the live objects and never freed. Nobody
// owns it, so a CFRelease of it is counted as a bad release; retain leaves
// it as it is.
CFStringRef create_constant_string(std::string_view utf8);

// Adds one reference to a live object and returns it; a dead object is
// counted as a bad use and nullptr comes back.
CFTypeRef retain(CFTypeRef object);

// The bundles on the file system: the path of each bundle directory (no
// trailing slash) and its identifier, none for a bundle without one.
// Replaces the table; none at first.
void set_bundles(std::map<std::string, std::optional<std::string>> bundles);

// Objects created and not yet released to zero (constants not included).
std::size_t live_objects();
// CFRelease calls on something that was not a live object (including null
// and the constants).
std::size_t bad_releases();
// Other calls given something that was not a live object.
std::size_t bad_uses();
// Sets bad_releases() and bad_uses() back to 0, for a test that provokes
// them on purpose.
void reset_bad_counts();

}  // namespace sidecar::substitute
