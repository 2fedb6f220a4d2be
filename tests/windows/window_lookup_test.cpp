// Windows' app.window against real windows: the test program's own, which
// it makes and unmakes around each case, and those of child processes.

#include <dwmapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "platform/window_bounds.h"
#include "windows/child_process.h"

namespace sidecar::testing {
namespace {

// One top-level window of the test program, destroyed with the object.
class TestWindow {
public:
    struct Options {
        DWORD style = WS_POPUP;
        DWORD extended_style = 0;
        HWND owner = nullptr;
        int show = SW_SHOWNOACTIVATE;  // 0: never shown
    };

    TestWindow(RECT rect, Options options) {
        static const ATOM window_class = [] {
            WNDCLASSW description{};
            description.lpfnWndProc = DefWindowProcW;
            description.hInstance = GetModuleHandleW(nullptr);
            description.lpszClassName = L"SidecarLookupTestWindow";
            return RegisterClassW(&description);
        }();
        window_ = CreateWindowExW(
            options.extended_style, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(window_class)),
            L"lookup test", options.style, rect.left, rect.top, rect.right - rect.left,
            rect.bottom - rect.top, options.owner, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window_ && options.show != 0) ShowWindow(window_, options.show);
        pump_messages();
    }
    explicit TestWindow(RECT rect) : TestWindow(rect, Options{}) {}
    ~TestWindow() {
        if (window_) DestroyWindow(window_);
        pump_messages();
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND get() const { return window_; }

    static void pump_messages() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }

private:
    HWND window_ = nullptr;
};

WindowBounds bounds_of(RECT rect) {
    return {static_cast<double>(rect.left), static_cast<double>(rect.top),
            static_cast<double>(rect.right - rect.left), static_cast<double>(rect.bottom - rect.top)};
}

std::optional<WindowBounds> own_window() {
    return find_app_window(GetCurrentProcessId());
}

std::string describe(const std::optional<WindowBounds>& bounds) {
    if (!bounds) return "none";
    return std::to_string(bounds->x) + "," + std::to_string(bounds->y) + " " + std::to_string(bounds->width) +
           "x" + std::to_string(bounds->height);
}

constexpr RECT BASE = {40, 30, 440, 330};

TEST(WindowsWindowLookup, FindsNoneWithoutAWindow) {
    EXPECT_EQ(describe(own_window()), "none");
    EXPECT_EQ(describe(find_app_window(0xFFFFFFF0u)), "none");
}

TEST(WindowsWindowLookup, AnswersTheTopmostWindowInZOrder) {
    TestWindow lower({100, 120, 400, 420});
    TestWindow upper({150, 160, 650, 460});
    ASSERT_TRUE(lower.get() && upper.get());
    EXPECT_EQ(describe(own_window()), describe(bounds_of({150, 160, 650, 460})));

    ASSERT_TRUE(SetWindowPos(lower.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
    TestWindow::pump_messages();
    EXPECT_EQ(describe(own_window()), describe(bounds_of({100, 120, 400, 420})));
}

// Each window lies above a qualifying one and is passed over for it, or is
// taken itself.
TEST(WindowsWindowLookup, PassesOverWindowsThatAreNoApplicationsWindow) {
    struct Case {
        const char* what;
        RECT rect;
        TestWindow::Options options;
        bool taken;
    };
    TestWindow base(BASE);
    ASSERT_TRUE(base.get());
    const Case cases[] = {
        {"a normal window", {200, 210, 500, 510}, {}, true},
        {"one of exactly 100 by 100", {200, 210, 300, 310}, {}, true},
        {"a hidden window", {200, 210, 500, 510}, {WS_POPUP, 0, nullptr, 0}, false},
        {"a minimised window", {200, 210, 500, 510}, {WS_POPUP, 0, nullptr, SW_SHOWMINNOACTIVE}, false},
        {"an owned window", {200, 210, 500, 510}, {WS_POPUP, 0, base.get(), SW_SHOWNOACTIVATE}, false},
        {"a tool window",
         {200, 210, 500, 510},
         {WS_POPUP, WS_EX_TOOLWINDOW, nullptr, SW_SHOWNOACTIVATE},
         false},
        {"one 99 wide", {200, 210, 299, 510}, {}, false},
        {"one 99 high", {200, 210, 500, 309}, {}, false},
    };
    for (const Case& c : cases) {
        TestWindow window(c.rect, c.options);
        ASSERT_TRUE(window.get()) << c.what;
        EXPECT_EQ(describe(own_window()), describe(bounds_of(c.taken ? c.rect : BASE))) << c.what;
    }
}

// DWM hides a cloaked window (one on another virtual desktop, say) though it
// stays visible to user32.
TEST(WindowsWindowLookup, PassesOverACloakedWindow) {
    TestWindow base(BASE);
    TestWindow cloaked({200, 210, 500, 510});
    const BOOL cloak = TRUE;
    DWORD cloaked_now = 0;
    if (FAILED(DwmSetWindowAttribute(cloaked.get(), DWMWA_CLOAK, &cloak, sizeof cloak)) ||
        FAILED(DwmGetWindowAttribute(cloaked.get(), DWMWA_CLOAKED, &cloaked_now, sizeof cloaked_now)) ||
        cloaked_now == 0) {
        GTEST_SKIP() << "this system does not cloak windows (no DWM)";
    }
    EXPECT_EQ(describe(own_window()), describe(bounds_of(BASE)));
}

// A framed window's bounds are the frame DWM draws; where DWM does not
// answer, the whole window rectangle.
TEST(WindowsWindowLookup, TakesTheVisibleFrameOrElseTheWindowRectangle) {
    TestWindow framed({60, 70, 560, 470}, {WS_OVERLAPPEDWINDOW, 0, nullptr, SW_SHOWNOACTIVATE});
    ASSERT_TRUE(framed.get());
    RECT window_rect{};
    ASSERT_TRUE(GetWindowRect(framed.get(), &window_rect));
    RECT frame{};
    const bool dwm_answers =
        SUCCEEDED(DwmGetWindowAttribute(framed.get(), DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame));
    if (running_under_wine()) {
        EXPECT_FALSE(dwm_answers) << "Wine's DWM now answers: this test shows no fallback";
    }
    EXPECT_EQ(describe(own_window()), describe(bounds_of(dwm_answers ? frame : window_rect)));
    // Either way the frame is more than the client area.
    RECT client{};
    ASSERT_TRUE(GetClientRect(framed.get(), &client));
    const std::optional<WindowBounds> found = own_window();
    ASSERT_TRUE(found);
    EXPECT_GT(found->width * found->height, static_cast<double>(client.right) * client.bottom);
}

// A helper without a window of its own is traced to the nearest ancestor
// with one; a helper with its own window answers with that.
TEST(WindowsWindowLookup, TracesAWindowlessProcessToItsNearestAncestorsWindow) {
    TestWindow parent_window(BASE);
    ChildProcess windowless(L"test-window.exe");
    ASSERT_TRUE(windowless.started());
    ASSERT_EQ(windowless.read_line(), "ready\n");
    EXPECT_EQ(describe(find_app_window(windowless.pid())), describe(bounds_of(BASE)));

    ChildProcess with_window(L"test-window.exe", L"300 310 520 470");
    ASSERT_TRUE(with_window.started());
    ASSERT_EQ(with_window.read_line(), "ready\n");
    EXPECT_EQ(describe(find_app_window(with_window.pid())), describe(bounds_of({300, 310, 820, 780})));
}

TEST(WindowsWindowLookup, FindsNoneWhereNoAncestorHasAWindow) {
    ChildProcess windowless(L"test-window.exe");
    ASSERT_TRUE(windowless.started());
    ASSERT_EQ(windowless.read_line(), "ready\n");
    EXPECT_EQ(describe(find_app_window(windowless.pid())), "none");
}

// The sidecar itself answers for a window of another process, in the
// desktop's pixels as the system gives them.
TEST(WindowsWindowLookup, SidecarAnswersAppWindow) {
    ChildProcess with_window(L"test-window.exe", L"300 310 520 470");
    ASSERT_TRUE(with_window.started());
    ASSERT_EQ(with_window.read_line(), "ready\n");
    ChildProcess sidecar(L"sidecar.exe");
    ASSERT_TRUE(sidecar.started());
    ASSERT_TRUE(sidecar.write(
        "{\"id\":1,\"method\":\"app.window\",\"params\":{\"pid\":" + std::to_string(with_window.pid()) +
        "}}\n{\"id\":2,\"method\":\"app.window\","
        "\"params\":{\"pid\":4294967280}}\n"));
    sidecar.close_input();
    EXPECT_EQ(sidecar.read_rest(),
              "{\"id\":1,\"ok\":true,\"result\":{\"window\":{\"height\":470.0,\"width\":520.0,\"x\":300.0,"
              "\"y\":310.0}}}\n"
              "{\"id\":2,\"ok\":true,\"result\":{\"window\":null}}\n");
    EXPECT_EQ(sidecar.wait(), 0u);
}

// The sidecar declares itself per-monitor DPI aware, so that the system
// hands it physical pixels.
TEST(WindowsWindowLookup, SidecarIsPerMonitorDpiAware) {
    const HMODULE image = LoadLibraryExW((build_directory() + L"sidecar.exe").c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    const HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr);
    const HGLOBAL loaded = LoadResource(image, resource);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(image, resource));
    FreeLibrary(image);
    // The linker may merge it with a manifest of its own and rewrite it.
    EXPECT_NE(manifest.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings"), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor<"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace sidecar::testing
