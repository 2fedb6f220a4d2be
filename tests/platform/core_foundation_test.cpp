// The CoreFoundation substitute itself: the counts that every platform test
// relies on, and the conversions that the lookup code meets.
#include "platform/substitute/core_foundation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf_object_check.h"

namespace sidecar {
namespace {

using namespace sidecar::substitute;

class CoreFoundationSubstitute : public CFObjectCheck {};

TEST_F(CoreFoundationSubstitute, ReleasingAContainerReleasesWhatItHolds) {
    CFArrayRef inner = create_array({create_number_i32(1), create_string("two")});
    CFDictionaryRef dictionary =
        create_dictionary({{create_string("list"), inner}, {create_string("n"), create_number_f64(0.5)}});
    CFArrayRef outer = create_array({dictionary, create_number_i64(3)});
    EXPECT_EQ(live_objects(), 9u);

    CFRelease(outer);
    EXPECT_EQ(live_objects(), 0u);
    EXPECT_EQ(bad_releases(), 0u);
}

TEST_F(CoreFoundationSubstitute, ARetainedObjectLivesUntilItsLastRelease) {
    CFNumberRef number = create_number_i32(5);
    ASSERT_EQ(retain(number), number);
    CFRelease(number);
    EXPECT_EQ(live_objects(), 1u);
    std::int32_t value = 0;
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt32Type, &value));
    EXPECT_EQ(value, 5);
    CFRelease(number);
    EXPECT_EQ(live_objects(), 0u);
}

TEST_F(CoreFoundationSubstitute, OverReleasesAreCountedAndChangeNothing) {
    CFNumberRef gone = create_number_i32(1);
    CFRelease(gone);
    // A new object never takes the handle of a released one, so releasing
    // the old handle again cannot hit it.
    CFNumberRef alive = create_number_i32(2);
    CFRelease(gone);
    CFRelease(nullptr);
    CFStringRef constant = create_constant_string("kConstant");
    CFRelease(constant);

    EXPECT_EQ(bad_releases(), 3u);
    EXPECT_EQ(live_objects(), 1u);
    std::int32_t value = 0;
    EXPECT_TRUE(CFNumberGetValue(alive, kCFNumberSInt32Type, &value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(CFStringGetLength(constant), 9);
    EXPECT_EQ(bad_uses(), 0u);

    CFRelease(alive);
    reset_bad_counts();
}

TEST_F(CoreFoundationSubstitute, UsesOfReleasedObjectsAreCountedAndAnswerNothing) {
    CFStringRef key = create_string("k");
    CFArrayRef array = create_array({create_dictionary({{create_string("k"), create_number_i32(1)}})});
    const void* dictionary = CFArrayGetValueAtIndex(array, 0);
    CFRelease(array);

    std::int32_t value = 7;
    EXPECT_EQ(CFArrayGetCount(array), 0);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), key), nullptr);
    EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberSInt32Type, &value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(bad_uses(), 4u);

    CFRelease(key);
    reset_bad_counts();
}

TEST_F(CoreFoundationSubstitute, AnIndexOutsideTheArrayIsABadUse) {
    CFArrayRef array = create_array({create_number_i32(1)});
    EXPECT_EQ(CFArrayGetCount(array), 1);
    EXPECT_NE(CFArrayGetValueAtIndex(array, 0), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, -1), nullptr);
    EXPECT_EQ(bad_uses(), 2u);
    CFRelease(array);
    reset_bad_counts();
}

TEST_F(CoreFoundationSubstitute, DictionaryKeysCompareByContent) {
    CFStringRef constant_key = create_constant_string("kCGWindowLayer");
    CFDictionaryRef dictionary = create_dictionary({
        {create_string("kCGWindowLayer"), create_number_i32(1)},
        {create_string("X"), create_number_i32(2)},
        {create_string("X"), create_number_i32(3)},  // replaces the one before
    });
    EXPECT_EQ(live_objects(), 5u);

    auto number_at = [&](CFStringRef key) {
        std::int32_t value = 0;
        auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key));
        return number != nullptr && CFNumberGetValue(number, kCFNumberSInt32Type, &value) ? value : -1;
    };
    CFStringRef x = create_string("X");
    CFStringRef y = create_string("Y");
    CFNumberRef not_a_key = create_number_i32(2);
    EXPECT_EQ(number_at(constant_key), 1);
    EXPECT_EQ(number_at(x), 3);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, y), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, not_a_key), nullptr);

    for (CFTypeRef object : {CFTypeRef(x), CFTypeRef(y), CFTypeRef(not_a_key), CFTypeRef(dictionary)}) {
        CFRelease(object);
    }
}

TEST_F(CoreFoundationSubstitute, NullMembersAreLeftOutAndTheRestIsStillReleased) {
    CFArrayRef array = create_array({nullptr, create_number_i32(1)});
    EXPECT_EQ(CFArrayGetCount(array), 1);
    CFDictionaryRef dictionary =
        create_dictionary({{create_string("a"), nullptr}, {nullptr, create_string("b")}});
    EXPECT_EQ(live_objects(), 3u);
    CFRelease(array);
    CFRelease(dictionary);
}

struct LengthCase {
    std::string utf8;
    CFIndex utf16_length;
};

class StringLength : public CoreFoundationSubstitute, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(StringLength, CountsUtf16Units) {
    CFStringRef string = create_string(GetParam().utf8);
    EXPECT_EQ(CFStringGetLength(string), GetParam().utf16_length);
    CFRelease(string);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringLength,
                         ::testing::Values(LengthCase{"", 0}, LengthCase{"abc", 3}, LengthCase{"\xC3\xA9", 1},
                                           LengthCase{"\xE6\x97\xA5\xE6\x9C\xAC", 2},
                                           LengthCase{"\xF0\x9F\x98\x80", 2},
                                           // Not UTF-8: one unit per byte.
                                           LengthCase{std::string("a\xFF") + "b", 3},
                                           LengthCase{"\xED\xA0\x80", 3}));

TEST_F(CoreFoundationSubstitute, CStringNeedsRoomForTheBytesAndTheTerminator) {
    CFStringRef string = create_string("\xC3\xA9t\xC3\xA9");  // 5 bytes, 3 units
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8), 9);

    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(CFStringGetCString(string, buffer, 5, kCFStringEncodingUTF8));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(CFStringGetCString(string, buffer, 6, 0x0600));  // not UTF-8
    ASSERT_TRUE(CFStringGetCString(string, buffer, 6, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "\xC3\xA9t\xC3\xA9");
    CFRelease(string);
}

TEST_F(CoreFoundationSubstitute, UnconvertibleStringsNeverMakeACString) {
    CFStringRef made_unconvertible = create_unconvertible_string(4);
    CFStringRef invalid_utf8 = create_string("\xC0\xAF");
    char buffer[64] = "untouched";
    for (CFStringRef string : {made_unconvertible, invalid_utf8}) {
        EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8));
        EXPECT_STREQ(buffer, "untouched");
        CFRelease(string);
    }
}

TEST(CoreFoundationSubstituteSizes, MaximumSizeIsThreeBytesPerUnitInUtf8Only) {
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(0, kCFStringEncodingUTF8), 0);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingUTF8), 30);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(-1, kCFStringEncodingUTF8), -1);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(std::numeric_limits<CFIndex>::max(), kCFStringEncodingUTF8),
              -1);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, 0x0600), -1);
}

// One conversion to a 32-bit signed integer: whether it is exact, and the
// approximate value stored when it is not.
struct Int32Case {
    const char* name;
    CFNumberRef (*make)();
    bool exact;
    std::int32_t stored;
};

class ToSInt32 : public CoreFoundationSubstitute, public ::testing::WithParamInterface<Int32Case> {};

TEST_P(ToSInt32, IsTrueOnlyWhenExact) {
    CFNumberRef number = GetParam().make();
    std::int32_t value = 99;
    EXPECT_EQ(CFNumberGetValue(number, kCFNumberSInt32Type, &value) != 0, GetParam().exact);
    EXPECT_EQ(value, GetParam().stored);
    CFRelease(number);
}

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Numbers, ToSInt32,
    ::testing::Values(
        Int32Case{"i32", [] { return create_number_i32(-7); }, true, -7},
        Int32Case{"i32_min", [] { return create_number_i32(I32_MIN); }, true, I32_MIN},
        Int32Case{"i64_max_i32", [] { return create_number_i64(I32_MAX); }, true, I32_MAX},
        Int32Case{"i64_above", [] { return create_number_i64(2147483648); }, false, I32_MIN},
        Int32Case{"i64_below", [] { return create_number_i64(-2147483649); }, false, I32_MAX},
        Int32Case{"i64_low_bits", [] { return create_number_i64(4294967296 + 123); }, false, 123},
        Int32Case{"f64_whole", [] { return create_number_f64(12.0); }, true, 12},
        Int32Case{"f64_minus_zero", [] { return create_number_f64(-0.0); }, true, 0},
        Int32Case{"f64_fraction", [] { return create_number_f64(123.5); }, false, 123},
        Int32Case{"f64_negative_fraction", [] { return create_number_f64(-1.5); }, false, -1},
        Int32Case{"f64_above", [] { return create_number_f64(3e9); }, false, I32_MAX},
        Int32Case{"f64_below", [] { return create_number_f64(-3e9); }, false, I32_MIN},
        Int32Case{"f64_min_i32", [] { return create_number_f64(-2147483648.0); }, true, I32_MIN},
        Int32Case{"f64_infinity", [] { return create_number_f64(INFINITY); }, false, I32_MAX},
        Int32Case{"f64_nan", [] { return create_number_f64(NAN); }, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreFoundationSubstitute, OtherTargetTypes) {
    CFNumberRef big = create_number_i64(9007199254740993);  // 2^53 + 1
    CFNumberRef half = create_number_f64(0.5);
    CFNumberRef huge = create_number_f64(9223372036854775808.0);  // 2^63
    CFNumberRef small = create_number_i32(-5);

    std::int64_t i64 = 0;
    double f64 = 0;
    EXPECT_TRUE(CFNumberGetValue(big, kCFNumberSInt64Type, &i64));
    EXPECT_EQ(i64, 9007199254740993);
    EXPECT_FALSE(CFNumberGetValue(big, kCFNumberFloat64Type, &f64));
    EXPECT_EQ(f64, 9007199254740992.0);
    EXPECT_TRUE(CFNumberGetValue(half, kCFNumberFloat64Type, &f64));
    EXPECT_EQ(f64, 0.5);
    EXPECT_FALSE(CFNumberGetValue(huge, kCFNumberSInt64Type, &i64));
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(CFNumberGetValue(small, kCFNumberSInt64Type, &i64));
    EXPECT_EQ(i64, -5);
    EXPECT_TRUE(CFNumberGetValue(small, kCFNumberFloat64Type, &f64));
    EXPECT_EQ(f64, -5.0);

    for (CFNumberRef number : {big, half, huge, small}) CFRelease(number);
}

TEST_F(CoreFoundationSubstitute, TypeIdsTellTheKindsApart) {
    CFStringRef text = create_string("123");
    CFNumberRef number = create_number_i32(123);
    CFArrayRef array = create_array({});
    CFDictionaryRef dictionary = create_dictionary({});
    EXPECT_EQ(CFGetTypeID(text), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
    EXPECT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
    EXPECT_EQ(CFGetTypeID(dictionary), CFDictionaryGetTypeID());
    const CFTypeID ids[] = {CFStringGetTypeID(), CFNumberGetTypeID(), CFArrayGetTypeID(),
                            CFDictionaryGetTypeID()};
    for (CFTypeID id : ids) EXPECT_EQ(std::count(std::begin(ids), std::end(ids), id), 1);
    for (CFTypeRef object : {CFTypeRef(text), CFTypeRef(number), CFTypeRef(array), CFTypeRef(dictionary)})
        CFRelease(object);
}

TEST_F(CoreFoundationSubstitute, ATypeTheNumberDoesNotModelDoesNotConvert) {
    CFNumberRef number = create_number_i32(123);
    std::int32_t value = 99;
    EXPECT_FALSE(CFNumberGetValue(number, 12 /* not a type we model */, &value));
    EXPECT_EQ(value, 99);
    CFRelease(number);
}

// On a Mac these are undefined behaviour: here they stop the process.
TEST(CoreFoundationSubstituteDeathTest, AValueOfAnotherKindStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto digits = [] { return create_string("123"); };
    const auto number = [] { return create_number_i32(123); };
    std::int32_t value = 0;
    char buffer[8];
    EXPECT_DEATH(CFNumberGetValue(reinterpret_cast<CFNumberRef>(digits()), kCFNumberSInt32Type, &value),
                 "CFNumberGetValue was given a CFString");
    EXPECT_DEATH(CFArrayGetCount(reinterpret_cast<CFArrayRef>(number())),
                 "CFArrayGetCount was given a CFNumber");
    EXPECT_DEATH(CFArrayGetValueAtIndex(reinterpret_cast<CFArrayRef>(digits()), 0),
                 "CFArrayGetValueAtIndex was given a CFString");
    EXPECT_DEATH(CFStringGetLength(reinterpret_cast<CFStringRef>(number())),
                 "CFStringGetLength was given a CFNumber");
    EXPECT_DEATH(
        CFStringGetCString(reinterpret_cast<CFStringRef>(create_array({})), buffer, 8, kCFStringEncodingUTF8),
        "CFStringGetCString was given a CFArray");
    EXPECT_DEATH(CFDictionaryGetValue(reinterpret_cast<CFDictionaryRef>(digits()), digits()),
                 "CFDictionaryGetValue was given a CFString");
}

TEST_F(CoreFoundationSubstitute, ThreadsCreateUseAndReleaseConcurrently) {
    CFStringRef shared_key = create_string("k");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared_key, t] {
            for (int i = 0; i < 500; ++i) {
                CFDictionaryRef dictionary = create_dictionary({{create_string("k"), create_number_i32(t)}});
                std::int32_t value = -1;
                CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, shared_key)),
                                 kCFNumberSInt32Type, &value);
                EXPECT_EQ(value, t);
                CFRelease(dictionary);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(live_objects(), 1u);
    CFRelease(shared_key);
}

}  // namespace
}  // namespace sidecar
