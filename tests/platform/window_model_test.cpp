// The substitute window server itself: what the lookup tests rely on it to
// serve and to refuse.
#include "platform/substitute/window_model.h"

#include <gtest/gtest.h>

#include "platform/cf_object_check.h"
#include "platform/substitute/core_graphics.h"
#include "platform/substitute/libproc.h"

namespace sidecar {
namespace {

namespace sub = substitute;

class WindowModel : public CFObjectCheck {
protected:
    void SetUp() override { sub::reset_window_model(); }
    void TearDown() override {
        CFObjectCheck::TearDown();
        sub::reset_window_model();
    }
};

std::int32_t int32_at(CFDictionaryRef dictionary, CFStringRef key) {
    std::int32_t value = -99;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key)), kCFNumberSInt32Type,
                     &value);
    return value;
}

TEST_F(WindowModel, OtherListArgumentsAreRefusedAndCounted) {
    sub::WindowModel model;
    model.windows = {sub::window(1, {0, 0, 500, 500})};
    sub::set_window_model(std::move(model));

    EXPECT_EQ(CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID), nullptr);
    EXPECT_EQ(CGWindowListCopyWindowInfo(0, kCGNullWindowID), nullptr);
    EXPECT_EQ(CGWindowListCopyWindowInfo(17, 5), nullptr);
    EXPECT_EQ(sub::bad_window_list_calls(), 3u);
    EXPECT_EQ(sub::window_calls(), (std::vector<std::string>{"CGWindowListCopyWindowInfo(1, 0)",
                                                             "CGWindowListCopyWindowInfo(0, 0)",
                                                             "CGWindowListCopyWindowInfo(17, 5)"}));
}

TEST_F(WindowModel, EachSnapshotIsANewArrayOwnedByTheCaller) {
    sub::WindowModel model;
    model.windows = {sub::window(7, {1, 2, 300, 400}, 3)};
    sub::WindowEntry bare;
    bare.owner_pid = sub::number_i32(8);
    model.windows.push_back(bare);
    sub::set_window_model(std::move(model));

    CFArrayRef first = CGWindowListCopyWindowInfo(17, kCGNullWindowID);
    CFArrayRef second = CGWindowListCopyWindowInfo(17, kCGNullWindowID);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first, second);
    // Per snapshot: the array, two dictionaries, 3 + 1 keys with their
    // values, and the bounds dictionary's four keys and values.
    EXPECT_EQ(sub::live_objects(), 2u * (1 + 2 + 8 + 8));

    ASSERT_EQ(CFArrayGetCount(first), 2);
    auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(first, 0));
    EXPECT_EQ(int32_at(window, kCGWindowOwnerPID), 7);
    EXPECT_EQ(int32_at(window, kCGWindowLayer), 3);
    CGRect rect = {{0, 0}, {0, 0}};
    ASSERT_TRUE(CGRectMakeWithDictionaryRepresentation(
        static_cast<CFDictionaryRef>(CFDictionaryGetValue(window, kCGWindowBounds)), &rect));
    EXPECT_EQ(rect.origin.x, 1);
    EXPECT_EQ(rect.origin.y, 2);
    EXPECT_EQ(rect.size.width, 300);
    EXPECT_EQ(rect.size.height, 400);
    auto bare_window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(first, 1));
    EXPECT_EQ(CFDictionaryGetValue(bare_window, kCGWindowLayer), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(bare_window, kCGWindowBounds), nullptr);

    CFRelease(first);
    CFRelease(second);
}

TEST_F(WindowModel, NoListMeansNoArray) {
    sub::WindowModel model;
    model.no_window_list = true;
    sub::set_window_model(std::move(model));
    EXPECT_EQ(CGWindowListCopyWindowInfo(17, kCGNullWindowID), nullptr);
    EXPECT_EQ(sub::bad_window_list_calls(), 0u);
}

TEST_F(WindowModel, AnIncompleteRectangleIsRefusedButStillFilledIn) {
    CFTypeRef without_x = sub::bounds_with({1, 2, 300, 400}, "X", nullptr)();
    CGRect rect = {{-5, -5}, {-5, -5}};
    EXPECT_FALSE(CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(without_x), &rect));
    EXPECT_EQ(rect.origin.x, -5);
    EXPECT_EQ(rect.origin.y, 2);
    EXPECT_EQ(rect.size.width, 300);
    EXPECT_EQ(rect.size.height, 400);
    EXPECT_FALSE(CGRectMakeWithDictionaryRepresentation(nullptr, &rect));
    CFRelease(without_x);
}

TEST_F(WindowModel, ResponsibilityAnswersFromTheTable) {
    sub::WindowModel model;
    model.responsible = {{200, 123}, {300, -1}, {400, 0}};
    sub::set_window_model(model);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(200), 123);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(300), -1);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(400), 0);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(500), 500);

    model.unlisted_responsible = -1;
    sub::set_window_model(model);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(200), 123);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(500), -1);
    EXPECT_EQ(sub::window_calls(),
              (std::vector<std::string>{"responsibility_get_pid_responsible_for_pid(200)",
                                        "responsibility_get_pid_responsible_for_pid(500)"}));
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

TEST(WindowModelDeathTest, AMissingResponsibilityLookupIsNullAndCallingItStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sub::WindowModel model;
    model.responsibility_lookup_exists = false;
    sub::set_window_model(model);
    EXPECT_TRUE(responsibility_get_pid_responsible_for_pid == nullptr);
    EXPECT_DEATH(responsibility_get_pid_responsible_for_pid(200), "is missing and was called");
    sub::reset_window_model();
    EXPECT_TRUE(responsibility_get_pid_responsible_for_pid != nullptr);
}

TEST(WindowCallLog, KeepsOnlyTheLatestCalls) {
    substitute::reset_window_model();
    for (std::size_t i = 0; i < substitute::MAX_LOGGED_WINDOW_CALLS * 2; ++i) {
        responsibility_get_pid_responsible_for_pid(7);
    }
    responsibility_get_pid_responsible_for_pid(8);
    const std::vector<std::string> calls = substitute::window_calls();
    EXPECT_LE(calls.size(), substitute::MAX_LOGGED_WINDOW_CALLS);
    EXPECT_GE(calls.size(), substitute::MAX_LOGGED_WINDOW_CALLS / 2);
    EXPECT_EQ(calls.back(), "responsibility_get_pid_responsible_for_pid(8)");
    substitute::reset_window_model();
}

}  // namespace
}  // namespace sidecar
