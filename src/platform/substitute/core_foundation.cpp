// The CoreFoundation substitute: every object lives in one registry, keyed
// by a handle that is never reused, under one lock.
#include "platform/substitute/core_foundation.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/substitute/instrumentation.h"
#include "support/utf8.h"

namespace {

struct StringData {
    std::string utf8;
    CFIndex utf16_length = 0;
    bool convertible = true;
};

using NumberData = std::variant<std::int32_t, std::int64_t, double>;

struct ArrayData {
    std::vector<CFTypeRef> values;
};

struct DictionaryData {
    std::vector<std::pair<CFStringRef, CFTypeRef>> members;
};

struct UrlData {
    std::string path;
};

struct BundleData {
    CFStringRef identifier = nullptr;  // owned by the bundle
};

struct Object {
    std::variant<StringData, NumberData, ArrayData, DictionaryData, UrlData, BundleData> data;
    long references = 1;
    bool constant = false;
};

// Handles are multiples of 16 so that they look like aligned pointers; they
// are never dereferenced.
constexpr std::uintptr_t HANDLE_STEP = 16;

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, Object> objects;
    std::uintptr_t next_handle = HANDLE_STEP;
    std::size_t counted = 0;
    std::size_t bad_releases = 0;
    std::size_t bad_uses = 0;
    std::map<std::string, std::optional<std::string>> bundles;

    // With the lock held.
    Object* find(const void* handle) {
        auto it = objects.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == objects.end() ? nullptr : &it->second;
    }

    // With the lock held: the live object, or nullptr and one bad use.
    Object* use(const void* handle) {
        Object* object = find(handle);
        if (object == nullptr && sidecar::substitute::INSTRUMENTED) ++bad_uses;
        return object;
    }

    const void* add(Object object) {
        std::uintptr_t handle = next_handle;
        next_handle += HANDLE_STEP;
        if (!object.constant) ++counted;
        objects.emplace(handle, std::move(object));
        return reinterpret_cast<const void*>(handle);
    }

    // With the lock held: drops one reference, and at zero the object and
    // in turn the references it holds. Iterative, so deep nesting is fine.
    void release(const void* handle) {
        std::vector<const void*> pending{handle};
        while (!pending.empty()) {
            const void* next = pending.back();
            pending.pop_back();
            auto it = objects.find(reinterpret_cast<std::uintptr_t>(next));
            if (it == objects.end() || it->second.constant) {
                if constexpr (sidecar::substitute::INSTRUMENTED) ++bad_releases;
                continue;
            }
            if (--it->second.references > 0) continue;
            if (auto* array = std::get_if<ArrayData>(&it->second.data)) {
                pending.insert(pending.end(), array->values.begin(), array->values.end());
            } else if (auto* dictionary = std::get_if<DictionaryData>(&it->second.data)) {
                for (const auto& [key, value] : dictionary->members) {
                    pending.push_back(key);
                    pending.push_back(value);
                }
            } else if (auto* bundle = std::get_if<BundleData>(&it->second.data)) {
                if (bundle->identifier != nullptr) pending.push_back(bundle->identifier);
            }
            objects.erase(it);
            --counted;
        }
    }
};

Registry& registry() {
    // Never destroyed, so that objects released by static destructors still
    // find it.
    static Registry* const instance = new Registry;
    return *instance;
}

// The UTF-16 length of valid UTF-8, or -1 when it is not valid UTF-8.
CFIndex utf16_length_of(std::string_view text) {
    CFIndex units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const sidecar::Utf8Sequence sequence = sidecar::read_utf8_sequence(text, i);
        if (!sequence.valid) return -1;
        units += sequence.code_point >= 0x10000 ? 2 : 1;
        i += sequence.length;
    }
    return units;
}

template <class Int>
Boolean integer_from_double(double d, void* out) {
    Int result = 0;
    bool exact = false;
    if (std::isnan(d)) {
        result = 0;
    } else if (d < static_cast<double>(std::numeric_limits<Int>::min())) {
        result = std::numeric_limits<Int>::min();
    } else if (d >= -static_cast<double>(std::numeric_limits<Int>::min())) {  // 2^31 or 2^63
        result = std::numeric_limits<Int>::max();
    } else {
        result = static_cast<Int>(d);  // truncates toward zero
        exact = static_cast<double>(result) == d;
    }
    std::memcpy(out, &result, sizeof result);
    return exact;
}

Boolean convert_number(const NumberData& number, CFNumberType type, void* out) {
    switch (type) {
        case kCFNumberSInt32Type: {
            if (const auto* d = std::get_if<double>(&number))
                return integer_from_double<std::int32_t>(*d, out);
            std::int64_t wide = std::holds_alternative<std::int32_t>(number) ? std::get<std::int32_t>(number)
                                                                             : std::get<std::int64_t>(number);
            auto narrow = static_cast<std::int32_t>(wide);  // the low 32 bits
            std::memcpy(out, &narrow, sizeof narrow);
            return narrow == wide;
        }
        case kCFNumberSInt64Type: {
            if (const auto* d = std::get_if<double>(&number))
                return integer_from_double<std::int64_t>(*d, out);
            std::int64_t wide = std::holds_alternative<std::int32_t>(number) ? std::get<std::int32_t>(number)
                                                                             : std::get<std::int64_t>(number);
            std::memcpy(out, &wide, sizeof wide);
            return true;
        }
        case kCFNumberFloat64Type: {
            double d = 0;
            bool exact = true;
            if (const auto* i32 = std::get_if<std::int32_t>(&number)) {
                d = *i32;
            } else if (const auto* i64 = std::get_if<std::int64_t>(&number)) {
                d = static_cast<double>(*i64);
                // 2^63 itself does not fit back into an int64.
                exact = d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == *i64;
            } else {
                d = std::get<double>(number);
            }
            std::memcpy(out, &d, sizeof d);
            return exact;
        }
        default:
            return false;
    }
}

template <class Data>
const Data* data_of(Object* object) {
    return object == nullptr ? nullptr : std::get_if<Data>(&object->data);
}

const char* kind_of(const Object& object) {
    if (std::holds_alternative<StringData>(object.data)) return "a CFString";
    if (std::holds_alternative<NumberData>(object.data)) return "a CFNumber";
    if (std::holds_alternative<ArrayData>(object.data)) return "a CFArray";
    if (std::holds_alternative<UrlData>(object.data)) return "a CFURL";
    if (std::holds_alternative<BundleData>(object.data)) return "a CFBundle";
    return "a CFDictionary";
}

// Only the default allocator is ever meant; another is a fault of the caller.
[[noreturn]] void wrong_allocator(const char* function) {
    std::fprintf(stderr, "CoreFoundation substitute: %s was given an allocator other than the default\n",
                 function);
    std::fflush(stderr);
    std::abort();
}

Object string_object(std::string_view utf8) {
    StringData data;
    CFIndex length = utf16_length_of(utf8);
    data.convertible = length >= 0;
    data.utf16_length = length >= 0 ? length : static_cast<CFIndex>(utf8.size());
    if (data.convertible) data.utf8 = std::string(utf8);
    return Object{std::move(data)};
}

// The system's functions do not check what they are given: on a Mac a value
// of the wrong type is undefined behaviour, and may crash the process. So
// here it stops the process, and the test with it, at once.
[[noreturn]] void wrong_type(const char* function, const Object& given) {
    std::fprintf(stderr, "CoreFoundation substitute: %s was given %s, which it cannot take\n", function,
                 kind_of(given));
    std::fflush(stderr);
    std::abort();
}

// With the lock held: the live object's data of the kind the function takes;
// nullptr and one bad use when the object is not alive; a stop when it is
// of another kind.
template <class Data>
const Data* data_for(Registry& r, const void* handle, const char* function) {
    Object* object = r.use(handle);
    if (object == nullptr) return nullptr;
    const auto* data = std::get_if<Data>(&object->data);
    if (data == nullptr) wrong_type(function, *object);
    return data;
}

}  // namespace

extern "C" {

CFTypeID CFGetTypeID(CFTypeRef object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Object* live = r.use(object);
    if (live == nullptr) return 0;
    if (std::holds_alternative<StringData>(live->data)) return CFStringGetTypeID();
    if (std::holds_alternative<NumberData>(live->data)) return CFNumberGetTypeID();
    if (std::holds_alternative<ArrayData>(live->data)) return CFArrayGetTypeID();
    if (std::holds_alternative<UrlData>(live->data)) return CFURLGetTypeID();
    if (std::holds_alternative<BundleData>(live->data)) return CFBundleGetTypeID();
    return CFDictionaryGetTypeID();
}

// Any distinct values do; the system's are its own.
CFTypeID CFStringGetTypeID() {
    return 1;
}
CFTypeID CFNumberGetTypeID() {
    return 2;
}
CFTypeID CFArrayGetTypeID() {
    return 3;
}
CFTypeID CFDictionaryGetTypeID() {
    return 4;
}
CFTypeID CFURLGetTypeID() {
    return 5;
}
CFTypeID CFBundleGetTypeID() {
    return 6;
}

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFIndex CFArrayGetCount(CFArrayRef array) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<ArrayData>(r, array, "CFArrayGetCount");
    return data == nullptr ? 0 : static_cast<CFIndex>(data->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<ArrayData>(r, array, "CFArrayGetValueAtIndex");
    if (data == nullptr) return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= data->values.size()) {
        if constexpr (sidecar::substitute::INSTRUMENTED)
            ++r.bad_uses;  // the system would stop the process here
        return nullptr;
    }
    return data->values[static_cast<std::size_t>(index)];
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<DictionaryData>(r, dictionary, "CFDictionaryGetValue");
    const auto* wanted = data_of<StringData>(r.use(key));
    if (data == nullptr || wanted == nullptr) return nullptr;
    for (const auto& [member_key, value] : data->members) {
        if (member_key == key) return value;
        const auto* text = data_of<StringData>(r.find(member_key));
        if (text != nullptr && text->convertible && wanted->convertible && text->utf8 == wanted->utf8) {
            return value;
        }
    }
    return nullptr;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<NumberData>(r, number, "CFNumberGetValue");
    if (data == nullptr || value == nullptr) return false;
    return convert_number(*data, type, value);
}

CFIndex CFStringGetLength(CFStringRef string) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<StringData>(r, string, "CFStringGetLength");
    return data == nullptr ? 0 : data->utf16_length;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > std::numeric_limits<CFIndex>::max() / 3) {
        return -1;
    }
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<StringData>(r, string, "CFStringGetCString");
    if (data == nullptr || !data->convertible || encoding != kCFStringEncodingUTF8 || buffer == nullptr) {
        return false;
    }
    if (buffer_size < 0 || static_cast<std::size_t>(buffer_size) < data->utf8.size() + 1) return false;
    std::memcpy(buffer, data->utf8.data(), data->utf8.size());
    buffer[data->utf8.size()] = '\0';
    return true;
}

void CFRelease(CFTypeRef object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The real one cannot fail, and is called from destructors. Without
    // memory for its list of pending objects, the substitute leaves them
    // alive: counted, so a test that looks sees them leaked.
    try {
        r.release(object);
    } catch (const std::bad_alloc&) {
    }
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean) {
    if (allocator != kCFAllocatorDefault) wrong_allocator("CFURLCreateFromFileSystemRepresentation");
    if (buffer == nullptr || bufLen < 0) return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bufLen));
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return static_cast<CFURLRef>(r.add(Object{UrlData{std::move(path)}}));
}

CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL) {
    if (allocator != kCFAllocatorDefault) wrong_allocator("CFBundleCreate");
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* url = data_for<UrlData>(r, bundleURL, "CFBundleCreate");
    if (url == nullptr) return nullptr;
    std::string path = url->path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto found = r.bundles.find(path);
    if (found == r.bundles.end()) return nullptr;
    BundleData bundle;
    if (found->second) bundle.identifier = static_cast<CFStringRef>(r.add(string_object(*found->second)));
    // A cast, not a use: the handle is never dereferenced.
    return const_cast<CFBundleRef>(static_cast<const SubstituteCFBundle*>(r.add(Object{bundle})));
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* data = data_for<BundleData>(r, bundle, "CFBundleGetIdentifier");
    return data == nullptr ? nullptr : data->identifier;
}

}  // extern "C"

namespace sidecar::substitute {

void set_bundles(std::map<std::string, std::optional<std::string>> bundles) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.bundles = std::move(bundles);
}

namespace {

const void* add(Object object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.add(std::move(object));
}

}  // namespace

CFStringRef create_string(std::string_view utf8) {
    return static_cast<CFStringRef>(add(string_object(utf8)));
}

CFStringRef create_unconvertible_string(CFIndex length) {
    return static_cast<CFStringRef>(add(Object{StringData{{}, length < 0 ? 0 : length, false}}));
}

CFStringRef create_constant_string(std::string_view utf8) {
    Object object = string_object(utf8);
    object.constant = true;
    return static_cast<CFStringRef>(add(std::move(object)));
}

CFNumberRef create_number_i32(std::int32_t value) {
    return static_cast<CFNumberRef>(add(Object{NumberData{value}}));
}

CFNumberRef create_number_i64(std::int64_t value) {
    return static_cast<CFNumberRef>(add(Object{NumberData{value}}));
}

CFNumberRef create_number_f64(double value) {
    return static_cast<CFNumberRef>(add(Object{NumberData{value}}));
}

CFArrayRef create_array(std::vector<CFTypeRef> values) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ArrayData data;
    for (CFTypeRef value : values) {
        if (value != nullptr && r.use(value) != nullptr) data.values.push_back(value);
    }
    return static_cast<CFArrayRef>(r.add(Object{std::move(data)}));
}

CFDictionaryRef create_dictionary(std::vector<std::pair<CFStringRef, CFTypeRef>> members) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    DictionaryData data;
    for (const auto& [key, value] : members) {
        bool key_live = key != nullptr && r.use(key) != nullptr;
        bool value_live = value != nullptr && r.use(value) != nullptr;
        if (!key_live || !value_live) {
            // Whatever of the member is alive was handed over all the same.
            if (key_live) r.release(key);
            if (value_live) r.release(value);
            continue;
        }
        const auto* text = data_of<StringData>(r.find(key));
        for (auto it = data.members.begin(); it != data.members.end(); ++it) {
            const auto* other = data_of<StringData>(r.find(it->first));
            bool same = it->first == key || (text != nullptr && other != nullptr && text->convertible &&
                                             other->convertible && text->utf8 == other->utf8);
            if (same) {
                r.release(it->first);
                r.release(it->second);
                data.members.erase(it);
                break;
            }
        }
        data.members.emplace_back(key, value);
    }
    return static_cast<CFDictionaryRef>(r.add(Object{std::move(data)}));
}

CFTypeRef retain(CFTypeRef object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Object* live = r.use(object);
    if (live == nullptr) return nullptr;
    if (!live->constant) ++live->references;
    return object;
}

#if defined(SIDECAR_SUBSTITUTE_INSTRUMENTED)
std::size_t live_objects() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.counted;
}

std::size_t bad_releases() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.bad_releases;
}

std::size_t bad_uses() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.bad_uses;
}

void reset_bad_counts() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.bad_releases = 0;
    r.bad_uses = 0;
}

#endif

}  // namespace sidecar::substitute
