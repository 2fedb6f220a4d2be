// The Linux build of the sidecar as a process, beside a running PipeWire
// and X display, with and without the libraries it loads when first needed
// (tests/linux/without-libraries hides them in a private mount namespace):
// without them it starts and answers, activity.watch is unsupported and
// app.window finds nothing; without libxcb-res alone, a window is known by
// its own _NET_WM_PID, as with a libxcb-res that lacks an entry point. Each
// library is loaded by the first request that needs it, and one that could
// not be loaded is tried again by the next. SIDECAR_E2E_BINARY in the environment names another build.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/child_process.h"
#include "linux/pipewire_session.h"
#include "sanitized_build.h"

namespace sidecar {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::PipeWireSession;

const std::vector<std::string> ALL_LIBRARIES = {"libpipewire-0.3.so.0", "libxcb.so.1", "libxcb-res.so.0"};

const char* const HELLO_REPLY =
    R"({"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"linux","protocol":1}})";
const char* const UNSUPPORTED_REPLY =
    R"({"error":{"code":"unsupported","message":"PipeWire wouldn't report changes in microphone use"},"id":2,"ok":false})";
const char* const WATCHING_REPLY = R"({"id":2,"ok":true,"result":{}})";
const char* const IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";
const char* const NO_WINDOW_REPLY = R"({"id":3,"ok":true,"result":{"window":null}})";
const char* const SHOWN_WINDOW_REPLY =
    R"({"id":3,"ok":true,"result":{"window":{"height":200.0,"width":300.0,"x":10.0,"y":20.0}}})";

std::string binary() {
    const char* other = std::getenv("SIDECAR_E2E_BINARY");
    return other != nullptr ? other : SIDECAR_LINUX_BINARY;
}

std::string window_request(pid_t pid) {
    return R"({"id":3,"method":"app.window","params":{"pid":)" + std::to_string(pid) + "}}";
}

// The libraries of the process that the loader has mapped, by soname.
std::vector<std::string> mapped(pid_t pid, const std::vector<std::string>& sonames) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    std::vector<std::string> found;
    for (const std::string& soname : sonames) {
        if (text.str().find("/" + soname) != std::string::npos) found.push_back(soname);
    }
    return found;
}

// Sets the soft limit of the process's open descriptors; false when it
// cannot be set.
bool limit_open_files(pid_t pid, rlim_t soft) {
    rlimit limits{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limits) != 0) return false;
    limits.rlim_cur = soft;
    return prlimit(pid, RLIMIT_NOFILE, &limits, nullptr) == 0;
}

// The lowest soft limit of open descriptors under which the process has
// exactly one descriptor free; 0 when its open ones cannot be listed.
rlim_t one_descriptor_free(pid_t pid) {
    DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (directory == nullptr) return 0;
    std::vector<rlim_t> open;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') open.push_back(std::stoul(entry->d_name));
    }
    closedir(directory);
    std::sort(open.begin(), open.end());
    rlim_t limit = 1;
    for (const rlim_t fd : open) {
        if (fd >= limit) break;
        ++limit;  // open below the limit: one more number is needed
    }
    return limit;
}

class WithoutLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ready()) << session_.logs();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tests/linux/x11-session";
    }

    // An x11-test-window of 300x200 at 10,20 whose _NET_WM_PID is
    // `claimed`; its own pid once the manager shows it.
    pid_t show_window(pid_t claimed) {
        window_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{X11_TEST_WINDOW, "--outer", "300x200", "--at", "10,20", "--pid",
                                     std::to_string(claimed)},
            ChildOptions{});
        std::istringstream words(window_->next_line().value_or(""));
        std::string ready;
        pid_t pid = 0;
        words >> ready >> ready >> pid;
        EXPECT_GT(pid, 0) << "the test window did not come up";
        return pid;
    }

    // The sidecar, with `hidden` not to be found by the loader.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& hidden) {
        std::vector<std::string> argv;
        if (!hidden.empty()) {
            argv.push_back(WITHOUT_LIBRARIES);
            argv.insert(argv.end(), hidden.begin(), hidden.end());
            argv.push_back("--");
        }
        argv.push_back(binary());
        ChildOptions options;
        options.environment = session_.environment();
        options.stderr_file = (errors_.path() / "stderr").string();
        return std::make_unique<ChildProcess>(argv, options);
    }

    std::string errors() const {
        std::ifstream in(errors_.path() / "stderr");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string ask(ChildProcess& sidecar, const std::string& request) {
        EXPECT_TRUE(sidecar.write_line(request));
        return sidecar.next_line().value_or("(no line)");
    }

    // The reply to activity.watch and the first event, which come in
    // either order, in that order.
    static std::vector<std::string> watch(ChildProcess& sidecar) {
        EXPECT_TRUE(sidecar.write_line(R"({"id":2,"method":"activity.watch"})"));
        std::vector<std::string> lines = {sidecar.next_line().value_or("(no line)"),
                                          sidecar.next_line().value_or("(no line)")};
        if (lines[1].find("\"id\":2") != std::string::npos) std::swap(lines[0], lines[1]);
        return lines;
    }

    static int finish(ChildProcess& sidecar) {
        sidecar.close_input();
        const std::optional<int> status = sidecar.wait_exit();
        if (!status || !WIFEXITED(*status)) return -1;
        return WEXITSTATUS(*status);
    }

    PipeWireSession session_;
    testing::TempDirectory errors_;
    std::unique_ptr<ChildProcess> window_;
};

TEST_F(WithoutLibraries, StartsAndAnswersWithNoneOfThem) {
    const pid_t shown = show_window(getpid());

    // What the same binary answers here with its libraries.
    std::unique_ptr<ChildProcess> with = start({});
    EXPECT_EQ(ask(*with, R"({"id":1,"method":"hello"})"), HELLO_REPLY);
    EXPECT_EQ(watch(*with), (std::vector<std::string>{WATCHING_REPLY, IDLE_EVENT}));
    EXPECT_EQ(ask(*with, window_request(shown)), SHOWN_WINDOW_REPLY);
    EXPECT_EQ(finish(*with), 0);

    std::unique_ptr<ChildProcess> without = start(ALL_LIBRARIES);
    EXPECT_EQ(ask(*without, R"({"id":1,"method":"hello"})"), HELLO_REPLY) << errors();
    EXPECT_EQ(ask(*without, R"({"id":2,"method":"activity.watch"})"), UNSUPPORTED_REPLY);
    EXPECT_EQ(ask(*without, window_request(shown)), NO_WINDOW_REPLY);
    EXPECT_EQ(finish(*without), 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(WithoutLibraries, WithoutXResourceAWindowIsKnownByItsOwnPid) {
    show_window(getpid());  // claims to be ours

    // With X-Resource the server names the window's real owner.
    std::unique_ptr<ChildProcess> with = start({});
    EXPECT_EQ(ask(*with, window_request(getpid())), NO_WINDOW_REPLY);
    EXPECT_EQ(finish(*with), 0);

    std::unique_ptr<ChildProcess> without = start({"libxcb-res.so.0"});
    EXPECT_EQ(ask(*without, window_request(getpid())), SHOWN_WINDOW_REPLY) << errors();
    EXPECT_EQ(watch(*without), (std::vector<std::string>{WATCHING_REPLY, IDLE_EVENT}));
    EXPECT_EQ(finish(*without), 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(WithoutLibraries, OneThatLacksAnEntryPointCountsAsMissing) {
    show_window(getpid());  // claims to be ours
    std::unique_ptr<ChildProcess> sidecar = start({std::string("libxcb-res.so.0=") + INCOMPLETE_XCB_RES});
    EXPECT_EQ(ask(*sidecar, window_request(getpid())), SHOWN_WINDOW_REPLY) << errors();
    EXPECT_EQ(finish(*sidecar), 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(WithoutLibraries, OneThatCouldNotBeLoadedIsTriedAgain) {
    // Out of descriptors, UBSan's own checks (a pipe to see whether memory
    // can be read) report faults that are not there.
    if (testing::SANITIZED) GTEST_SKIP() << "a sanitized sidecar cannot run out of descriptors";
    const pid_t shown = show_window(getpid());
    std::unique_ptr<ChildProcess> sidecar = start({});
    EXPECT_EQ(ask(*sidecar, R"({"id":1,"method":"hello"})"), HELLO_REPLY);

    // No descriptor is free to open a library with.
    ASSERT_TRUE(limit_open_files(sidecar->pid(), 3));
    EXPECT_EQ(ask(*sidecar, R"({"id":2,"method":"activity.watch"})"), UNSUPPORTED_REPLY);
    EXPECT_EQ(ask(*sidecar, window_request(shown)), NO_WINDOW_REPLY);
    EXPECT_EQ(mapped(sidecar->pid(), ALL_LIBRARIES), std::vector<std::string>{});

    ASSERT_TRUE(limit_open_files(sidecar->pid(), 1024));
    EXPECT_EQ(watch(*sidecar), (std::vector<std::string>{WATCHING_REPLY, IDLE_EVENT}));
    EXPECT_EQ(ask(*sidecar, window_request(shown)), SHOWN_WINDOW_REPLY);
    EXPECT_EQ(finish(*sidecar), 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(WithoutLibraries, ADescriptorShortageNeverLeavesAWindowKnownByItsOwnPid) {
    if (testing::SANITIZED) GTEST_SKIP() << "a sanitized sidecar cannot run out of descriptors";
    const pid_t shown = show_window(getpid());  // claims to be ours
    std::unique_ptr<ChildProcess> sidecar = start({});
    EXPECT_EQ(ask(*sidecar, R"({"id":1,"method":"hello"})"), HELLO_REPLY);

    // One descriptor: enough to load a library, or to connect to the
    // display, not for both at once.
    const rlim_t limit = one_descriptor_free(sidecar->pid());
    ASSERT_GT(limit, 0u);
    ASSERT_TRUE(limit_open_files(sidecar->pid(), limit));
    EXPECT_EQ(ask(*sidecar, window_request(getpid())), NO_WINDOW_REPLY)
        << "the window's claim was taken for the server's word";

    ASSERT_TRUE(limit_open_files(sidecar->pid(), 1024));
    EXPECT_EQ(ask(*sidecar, window_request(getpid())), NO_WINDOW_REPLY);
    EXPECT_EQ(ask(*sidecar, window_request(shown)), SHOWN_WINDOW_REPLY);
    EXPECT_EQ(finish(*sidecar), 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(WithoutLibraries, EachIsLoadedByTheFirstRequestThatNeedsIt) {
    const pid_t shown = show_window(getpid());
    std::unique_ptr<ChildProcess> sidecar = start({});
    EXPECT_EQ(ask(*sidecar, R"({"id":1,"method":"hello"})"), HELLO_REPLY);
    EXPECT_EQ(mapped(sidecar->pid(), ALL_LIBRARIES), std::vector<std::string>{});

    EXPECT_EQ(ask(*sidecar, window_request(shown)), SHOWN_WINDOW_REPLY);
    EXPECT_EQ(mapped(sidecar->pid(), ALL_LIBRARIES),
              (std::vector<std::string>{"libxcb.so.1", "libxcb-res.so.0"}));

    EXPECT_EQ(watch(*sidecar), (std::vector<std::string>{WATCHING_REPLY, IDLE_EVENT}));
    EXPECT_EQ(mapped(sidecar->pid(), ALL_LIBRARIES), ALL_LIBRARIES);
    EXPECT_EQ(finish(*sidecar), 0);
}

}  // namespace
}  // namespace sidecar
