// find_app_window against the substitute window server. Every test also
// proves, in the fixture, that the snapshot was released exactly once and
// that the window list was asked for with the right arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cf_object_check.h"
#include "platform/substitute/window_model.h"
#include "platform/window_bounds.h"

namespace sidecar {

void PrintTo(const WindowBounds& b, std::ostream* os) {
    *os << "{x " << b.x << ", y " << b.y << ", width " << b.width << ", height " << b.height << "}";
}

namespace {

namespace sub = substitute;

constexpr sub::WindowRect MAIN = {0, 25, 1440, 875};
constexpr sub::WindowRect OTHER = {10, 20, 300, 200};

WindowBounds bounds_of(sub::WindowRect rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

class WindowLookup : public CFObjectCheck {
protected:
    void SetUp() override { sub::reset_window_model(); }
    void TearDown() override {
        EXPECT_EQ(sub::bad_window_list_calls(), 0u) << "window list asked for with the wrong arguments";
        CFObjectCheck::TearDown();
        sub::reset_window_model();
    }

    static void serve(std::vector<sub::WindowEntry> windows, std::map<pid_t, pid_t> responsible = {}) {
        sub::WindowModel model;
        model.windows = std::move(windows);
        model.responsible = std::move(responsible);
        sub::set_window_model(std::move(model));
    }

    static std::size_t bounds_reads() {
        std::size_t reads = 0;
        for (const auto& call : sub::window_calls())
            reads += call == "CGRectMakeWithDictionaryRepresentation";
        return reads;
    }
};

TEST_F(WindowLookup, AsksForResponsibilityThenOneOnScreenSnapshot) {
    serve({sub::window(123, MAIN)});
    EXPECT_EQ(find_app_window(123), bounds_of(MAIN));
    EXPECT_EQ(sub::window_calls(), (std::vector<std::string>{
                                       "responsibility_get_pid_responsible_for_pid(123)",
                                       "CGWindowListCopyWindowInfo(17, 0)",
                                       "CGRectMakeWithDictionaryRepresentation",
                                   }));
}

TEST_F(WindowLookup, NoWindowListMeansNoWindow) {
    sub::WindowModel model;
    model.windows = {sub::window(123, MAIN)};
    model.no_window_list = true;
    sub::set_window_model(std::move(model));
    EXPECT_EQ(find_app_window(123), std::nullopt);
    EXPECT_EQ(sub::window_calls().size(), 2u);
}

TEST_F(WindowLookup, EmptyListMeansNoWindow) {
    serve({});
    EXPECT_EQ(find_app_window(123), std::nullopt);
}

TEST_F(WindowLookup, OtherProcessesWindowsAreNotReturned) {
    serve({sub::window(122, MAIN), sub::window(1230, MAIN), sub::window(-123, MAIN)});
    EXPECT_EQ(find_app_window(123), std::nullopt);
    EXPECT_EQ(bounds_reads(), 0u);
}

TEST_F(WindowLookup, HelperProcessGetsItsResponsibleApplicationsWindow) {
    serve({sub::window(50, OTHER), sub::window(123, MAIN)}, {{200, 123}});
    EXPECT_EQ(find_app_window(200), bounds_of(MAIN));
}

TEST_F(WindowLookup, ListOrderAloneDecidesBetweenTheTwoProcesses) {
    serve({sub::window(200, OTHER), sub::window(123, MAIN)}, {{200, 123}});
    EXPECT_EQ(find_app_window(200), bounds_of(OTHER));
    serve({sub::window(123, MAIN), sub::window(200, OTHER)}, {{200, 123}});
    EXPECT_EQ(find_app_window(200), bounds_of(MAIN));
}

// An answer of 0 or less means that there is no responsible process: only
// the pid's own windows count, not those of a process with that answer.
class NoResponsibleProcess : public WindowLookup, public ::testing::WithParamInterface<pid_t> {};

TEST_P(NoResponsibleProcess, LeavesThePidAlone) {
    pid_t answer = GetParam();
    serve({sub::window(answer, MAIN), sub::window(200, OTHER)}, {{200, answer}});
    EXPECT_EQ(find_app_window(200), bounds_of(OTHER));
}

TEST_P(NoResponsibleProcess, AlsoWhenEveryLookupFails) {
    sub::WindowModel model;
    model.windows = {sub::window(GetParam(), MAIN), sub::window(200, OTHER)};
    model.unlisted_responsible = GetParam();
    sub::set_window_model(std::move(model));
    EXPECT_EQ(find_app_window(200), bounds_of(OTHER));
}

INSTANTIATE_TEST_SUITE_P(Answers, NoResponsibleProcess,
                         ::testing::Values(0, -1, std::numeric_limits<pid_t>::min()));

// The responsibility lookup is private: on a system that lacks it the
// sidecar still answers, from the pid's own windows.
TEST_F(WindowLookup, WithoutTheResponsibilityLookupThePidAloneCounts) {
    sub::WindowModel model;
    model.windows = {sub::window(41, MAIN), sub::window(200, OTHER)};
    model.responsible = {{200, 41}, {300, 41}};
    model.responsibility_lookup_exists = false;
    sub::set_window_model(std::move(model));

    EXPECT_EQ(find_app_window(200), bounds_of(OTHER));
    EXPECT_EQ(find_app_window(300), std::nullopt);
    EXPECT_EQ(find_app_window(41), bounds_of(MAIN));
    for (const std::string& call : sub::window_calls())
        EXPECT_EQ(call.find("responsibility"), std::string::npos) << call;
}

// The requested pid reaches the system with the same 32 bits.
struct PidBits {
    std::uint32_t requested;
    pid_t platform;
};

class PidAsPlatformPid : public WindowLookup, public ::testing::WithParamInterface<PidBits> {};

TEST_P(PidAsPlatformPid, KeepsTheBits) {
    const auto [requested, platform] = GetParam();
    serve({sub::window(platform, MAIN)});
    EXPECT_EQ(find_app_window(requested), bounds_of(MAIN));
    EXPECT_EQ(sub::window_calls().at(0),
              "responsibility_get_pid_responsible_for_pid(" + std::to_string(platform) + ")");
}

INSTANTIATE_TEST_SUITE_P(Range, PidAsPlatformPid,
                         ::testing::Values(PidBits{0, 0}, PidBits{2147483647, 2147483647},
                                           PidBits{2147483648u, std::numeric_limits<pid_t>::min()},
                                           PidBits{4294967295u, -1}));

// A candidate window comes first, a plain qualifying window after it: the
// candidate is returned when it qualifies, else the scan goes on.
struct SizeCase {
    const char* name;
    double width;
    double height;
    bool qualifies;
};

class WindowSize : public WindowLookup, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(WindowSize, AtLeastMinimumOnBothSides) {
    const sub::WindowRect candidate = {5, 6, GetParam().width, GetParam().height};
    serve({sub::window(123, candidate), sub::window(123, MAIN)});
    std::optional<WindowBounds> found = find_app_window(123);
    ASSERT_TRUE(found);
    if (GetParam().qualifies) {
        EXPECT_EQ(found->x, 5);
        EXPECT_EQ(found->width, GetParam().width);
        EXPECT_EQ(found->height, GetParam().height);
    } else {
        EXPECT_EQ(*found, bounds_of(MAIN));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, WindowSize,
    ::testing::Values(SizeCase{"exactly_100", 100.0, 100.0, true}, SizeCase{"narrow", 99.5, 400, false},
                      SizeCase{"short", 400, 99.5, false}, SizeCase{"just_below", 100.0, 99.999999, false},
                      SizeCase{"zero", 0, 0, false}, SizeCase{"negative", -400, 400, false},
                      SizeCase{"nan_width", NAN, 400, false}, SizeCase{"nan_height", 400, NAN, false},
                      SizeCase{"infinite", INFINITY, INFINITY, true}),
    [](const auto& info) { return std::string(info.param.name); });

class WindowLayer : public WindowLookup, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(WindowLayer, OnlyLayerZeroCounts) {
    serve({sub::window(123, OTHER, GetParam())});
    EXPECT_EQ(find_app_window(123), std::nullopt) << "the process's only window";
    serve({sub::window(123, OTHER, GetParam()), sub::window(123, MAIN)});
    EXPECT_EQ(find_app_window(123), bounds_of(MAIN));
}

INSTANTIATE_TEST_SUITE_P(NonZero, WindowLayer, ::testing::Values(1, 3, 25, -1, -2147483647 - 1, 2147483647));

// One entry of pid 123 made odd in one way, with a plain qualifying window
// after it: whether the odd entry is still the answer.
struct EntryCase {
    const char* name;
    void (*change)(sub::WindowEntry&);
    bool qualifies;
};

class OddEntry : public WindowLookup, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(OddEntry, IsSkippedUnlessItsValuesConvert) {
    sub::WindowEntry entry = sub::window(123, OTHER);
    GetParam().change(entry);
    serve({entry, sub::window(123, MAIN)});
    EXPECT_EQ(find_app_window(123), bounds_of(GetParam().qualifies ? OTHER : MAIN));
}

constexpr std::int64_t TWO_TO_32 = 4294967296;

INSTANTIATE_TEST_SUITE_P(
    Values, OddEntry,
    ::testing::Values(
        EntryCase{"owner_missing", [](sub::WindowEntry& e) { e.owner_pid = nullptr; }, false},
        EntryCase{"owner_string", [](sub::WindowEntry& e) { e.owner_pid = sub::text("123"); }, false},
        // Both store 123 while saying they do not convert.
        EntryCase{"owner_beyond_int32",
                  [](sub::WindowEntry& e) { e.owner_pid = sub::number_i64(TWO_TO_32 + 123); }, false},
        EntryCase{"owner_fractional", [](sub::WindowEntry& e) { e.owner_pid = sub::number_f64(123.5); },
                  false},
        EntryCase{"owner_dictionary", [](sub::WindowEntry& e) { e.owner_pid = sub::bounds(OTHER); }, false},
        EntryCase{"owner_whole_double", [](sub::WindowEntry& e) { e.owner_pid = sub::number_f64(123.0); },
                  true},
        EntryCase{"owner_int64", [](sub::WindowEntry& e) { e.owner_pid = sub::number_i64(123); }, true},
        EntryCase{"layer_missing", [](sub::WindowEntry& e) { e.layer = nullptr; }, false},
        EntryCase{"layer_string", [](sub::WindowEntry& e) { e.layer = sub::text("0"); }, false},
        EntryCase{"layer_beyond_int32", [](sub::WindowEntry& e) { e.layer = sub::number_i64(TWO_TO_32); },
                  false},
        EntryCase{"layer_fractional", [](sub::WindowEntry& e) { e.layer = sub::number_f64(0.5); }, false},
        EntryCase{"layer_whole_double", [](sub::WindowEntry& e) { e.layer = sub::number_f64(0.0); }, true},
        EntryCase{"bounds_missing", [](sub::WindowEntry& e) { e.bounds = nullptr; }, false},
        EntryCase{"bounds_string", [](sub::WindowEntry& e) { e.bounds = sub::text("{{10, 20}, {300, 200}}"); },
                  false},
        EntryCase{"bounds_number", [](sub::WindowEntry& e) { e.bounds = sub::number_f64(300); }, false},
        EntryCase{"bounds_empty", [](sub::WindowEntry& e) { e.bounds = sub::dictionary({}); }, false},
        // Each of these still stores the other three members.
        EntryCase{"bounds_without_x", [](sub::WindowEntry& e) { e.bounds = sub::bounds_with(OTHER, "X", nullptr); },
                  false},
        EntryCase{"bounds_without_y", [](sub::WindowEntry& e) { e.bounds = sub::bounds_with(OTHER, "Y", nullptr); },
                  false},
        EntryCase{"bounds_without_width",
                  [](sub::WindowEntry& e) { e.bounds = sub::bounds_with(OTHER, "Width", nullptr); }, false},
        EntryCase{"bounds_without_height",
                  [](sub::WindowEntry& e) { e.bounds = sub::bounds_with(OTHER, "Height", nullptr); }, false},
        EntryCase{"bounds_width_string",
                  [](sub::WindowEntry& e) { e.bounds = sub::bounds_with(OTHER, "Width", sub::text("300")); },
                  false},
        EntryCase{"bounds_integer_members",
                  [](sub::WindowEntry& e) {
                      e.bounds = sub::dictionary({{"X", sub::number_i32(10)},
                                                  {"Y", sub::number_i32(20)},
                                                  {"Width", sub::number_i32(300)},
                                                  {"Height", sub::number_i32(200)}});
                  },
                  true},
        EntryCase{"other_members",
                  [](sub::WindowEntry& e) {
                      e.other = {{"kCGWindowNumber", sub::number_i32(77)},
                                 {"kCGWindowOwnerName", sub::text("Finder")}};
                  },
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowLookup, BoundsAreCopiedUnchanged) {
    const sub::WindowRect odd = {-0.0, -1117.25, 1440.75, 100.125};
    serve({sub::window(123, odd)});
    std::optional<WindowBounds> found = find_app_window(123);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bounds_of(odd));
    EXPECT_TRUE(std::signbit(found->x));
}

TEST_F(WindowLookup, WindowsLeftOutOfTheOnScreenListAreNeverReturned) {
    sub::WindowEntry off_screen = sub::window(123, OTHER);
    off_screen.on_screen = false;
    sub::WindowEntry desktop = sub::window(123, OTHER);
    desktop.desktop_element = true;
    serve({off_screen, desktop});
    EXPECT_EQ(find_app_window(123), std::nullopt);
    serve({off_screen, desktop, sub::window(123, MAIN)});
    EXPECT_EQ(find_app_window(123), bounds_of(MAIN));
}

TEST_F(WindowLookup, TheFirstQualifyingWindowEndsTheScan) {
    serve({sub::window(123, {0, 0, 50, 50}), sub::window(123, MAIN), sub::window(123, OTHER)});
    EXPECT_EQ(find_app_window(123), bounds_of(MAIN));
    EXPECT_EQ(bounds_reads(), 2u);
}

TEST_F(WindowLookup, EachLookupTakesAFreshSnapshot) {
    serve({sub::window(123, MAIN)});
    EXPECT_EQ(find_app_window(123), bounds_of(MAIN));
    serve({sub::window(123, OTHER)});
    EXPECT_EQ(find_app_window(123), bounds_of(OTHER));
}

}  // namespace
}  // namespace sidecar
