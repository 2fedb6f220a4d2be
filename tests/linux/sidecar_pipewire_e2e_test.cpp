// The sidecar built for Linux, run as a process against a private PipeWire
// and WirePlumber: what a host reads of microphone use.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "linux/child_process.h"
#include "linux/pipewire_session.h"
#include "sanitized_build.h"

namespace sidecar {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::PipeWireSession;
using testing::TempDirectory;

constexpr const char* IDLE_EVENT = R"({"active":false,"apps":[],"event":"mic.activity"})";

std::string capture_event(pid_t pid) {
    return R"({"active":true,"apps":[{"appId":"pw-record","name":"pw-record","pid":)" + std::to_string(pid) +
           R"(}],"event":"mic.activity"})";
}

std::string ok_reply(int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{}})";
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ThreadSanitizer's runtime keeps a thread of its own that wakes by itself.
#if defined(__SANITIZE_THREAD__)
constexpr bool RUNTIME_HAS_OWN_THREAD = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool RUNTIME_HAS_OWN_THREAD = true;
#else
constexpr bool RUNTIME_HAS_OWN_THREAD = false;
#endif
#else
constexpr bool RUNTIME_HAS_OWN_THREAD = false;
#endif

// Context switches of the threads of a process (those of the given name
// only, when one is given), summed; none when they cannot be read.
std::optional<long> context_switches_of(pid_t pid, const std::string& only_name = "") {
    std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(tasks_path.c_str());
    if (!tasks) return std::nullopt;
    long sum = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = tasks_path + "/" + entry->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (!only_name.empty() && name != only_name) continue;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            for (std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) sum += std::stol(line.substr(key.size()));
            }
        }
    }
    closedir(tasks);
    return sum;
}

// The sidecar with the given environment, its standard error in a file;
// started by bash under the given ulimit options, where there are any.
class Sidecar {
public:
    Sidecar(std::map<std::string, std::string> environment, const std::string& limits = "")
        : process_(limits.empty()
                       ? std::vector<std::string>{SIDECAR_LINUX_BINARY}
                       : std::vector<std::string>{"bash", "-c", "ulimit " + limits + " && exec \"$0\"",
                                                  SIDECAR_LINUX_BINARY},
                   ChildOptions{std::move(environment), true, (errors_.path() / "err").string()}) {}

    ChildProcess& process() { return process_; }
    std::string errors() { return read_file(errors_.path() / "err"); }

    // Ends input and waits for the exit; the lines not read yet.
    std::optional<int> finish() {
        process_.close_input();
        std::optional<int> status = process_.wait_exit();
        return status && WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::nullopt;
    }

    // Sends activity.watch with id and returns the event that came with its
    // reply (in either order), or what came instead.
    std::string watch(int id) {
        process_.write_line(R"({"id":)" + std::to_string(id) + R"(,"method":"activity.watch"})");
        std::set<std::string> lines;
        for (int i = 0; i < 2; ++i) lines.insert(process_.next_line().value_or("(nothing)"));
        if (!lines.erase(ok_reply(id)))
            return "no ok reply among: " + *lines.begin() + " / " + *lines.rbegin();
        return *lines.begin();
    }

private:
    TempDirectory errors_;
    ChildProcess process_;
};

class SidecarOnPipeWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.logs(); }

    PipeWireSession session_;
};

TEST_F(SidecarOnPipeWire, ReportsACaptureAndItsEnd) {
    Sidecar sidecar(session_.environment());
    EXPECT_EQ(sidecar.watch(1), IDLE_EVENT);

    auto recorder = session_.record_microphone();
    EXPECT_EQ(sidecar.process().next_line(), capture_event(recorder->pid())) << session_.logs();
    recorder->stop(SIGINT);
    EXPECT_EQ(sidecar.process().next_line(), IDLE_EVENT);

    sidecar.process().write_line(R"({"id":2,"method":"activity.unwatch"})");
    EXPECT_EQ(sidecar.process().next_line(), ok_reply(2));
    EXPECT_EQ(sidecar.finish(), 0);
    EXPECT_EQ(sidecar.process().next_line(std::chrono::milliseconds(0)), std::nullopt)
        << "nothing after the reply";
    EXPECT_EQ(sidecar.errors(), "");
}

TEST_F(SidecarOnPipeWire, ReportsAJackProgramRecordingTheMicrophone) {
    Sidecar sidecar(session_.environment());
    EXPECT_EQ(sidecar.watch(1), IDLE_EVENT);
    auto recorder = session_.record_microphone_through_jack();
    EXPECT_EQ(sidecar.process().next_line(),
              R"({"active":true,"apps":[{"appId":"jack_capture","name":"jack_capture","pid":)" +
                  std::to_string(recorder->pid()) + R"(}],"event":"mic.activity"})")
        << session_.logs();
    recorder->stop(SIGINT);
    EXPECT_EQ(sidecar.process().next_line(), IDLE_EVENT);
    EXPECT_EQ(sidecar.finish(), 0);
    EXPECT_EQ(sidecar.errors(), "");
}

TEST_F(SidecarOnPipeWire, AMonitorCaptureIsNotReportedAndARestartIsSurvived) {
    Sidecar sidecar(session_.environment());
    EXPECT_EQ(sidecar.watch(1), IDLE_EVENT);
    auto monitor = session_.record_sink_monitor();
    auto before = session_.record_microphone();
    EXPECT_EQ(sidecar.process().next_line(), capture_event(before->pid())) << "the microphone's alone";

    ASSERT_TRUE(session_.stop_pipewire());
    EXPECT_EQ(sidecar.process().next_line(), IDLE_EVENT);
    ASSERT_TRUE(session_.start_pipewire()) << session_.logs();
    auto after = session_.record_microphone();
    EXPECT_EQ(sidecar.process().next_line(), capture_event(after->pid())) << session_.logs();
    EXPECT_EQ(sidecar.finish(), 0);
    EXPECT_EQ(sidecar.errors(), "");
}

// The soft limit of open descriptors of another process, set for a scope.
class DescriptorLimit {
public:
    DescriptorLimit(pid_t pid, rlim_t soft) : pid_(pid) {
        ok_ = prlimit(pid_, RLIMIT_NOFILE, nullptr, &before_) == 0;
        rlimit lowered{soft, before_.rlim_max};
        ok_ = ok_ && prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
    }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool ok() const { return ok_; }
    bool restore() {
        if (!ok_) return false;
        ok_ = false;
        return prlimit(pid_, RLIMIT_NOFILE, &before_, nullptr) == 0;
    }

private:
    pid_t pid_;
    rlimit before_{};
    bool ok_ = false;
};

TEST_F(SidecarOnPipeWire, ACaptureIsReportedOnceTheSidecarCanReconnectAgain) {
    Sidecar sidecar(session_.environment());
    EXPECT_EQ(sidecar.watch(1), IDLE_EVENT);
    auto before = session_.record_microphone();
    EXPECT_EQ(sidecar.process().next_line(), capture_event(before->pid())) << session_.logs();

    // From now on the sidecar can open no descriptor: every try to
    // reconnect fails here, while the daemon and its socket are fine.
    DescriptorLimit none(sidecar.process().pid(), 3);
    ASSERT_TRUE(none.ok());
    ASSERT_TRUE(session_.stop_pipewire());
    EXPECT_EQ(sidecar.process().next_line(), IDLE_EVENT) << "the daemon went: nothing records";
    ASSERT_TRUE(session_.start_pipewire()) << session_.logs();
    auto after = session_.record_microphone();
    // Long enough for the round of quick tries that the new socket started
    // to be spent.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(none.restore());

    // Within the slowest pause between tries (4 s), with room to settle.
    EXPECT_EQ(sidecar.process().next_line(std::chrono::seconds(8)), capture_event(after->pid()))
        << "no event claims a state in between; " << session_.logs();
    EXPECT_EQ(sidecar.finish(), 0);
    EXPECT_EQ(sidecar.errors(), "");
}

TEST_F(SidecarOnPipeWire, WatchingAnIdleMicrophoneCostsNoWakeUps) {
    Sidecar sidecar(session_.environment());
    EXPECT_EQ(sidecar.watch(1), IDLE_EVENT);
    // Every thread of ours; under ThreadSanitizer the PipeWire thread alone.
    // A few windows, since the daemons may still be settling; a thread that
    // wakes by itself wakes in every one.
    const std::string threads = RUNTIME_HAS_OWN_THREAD ? "sidecar-pw" : "";
    bool slept_through = false;
    for (int window = 0; window < 5 && !slept_through; ++window) {
        std::optional<long> before = context_switches_of(sidecar.process().pid(), threads);
        ASSERT_TRUE(before);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        slept_through = context_switches_of(sidecar.process().pid(), threads) == before;
    }
    EXPECT_TRUE(slept_through) << "a thread of the sidecar woke in every window while idle";
    EXPECT_EQ(sidecar.finish(), 0);
    EXPECT_EQ(sidecar.process().next_line(std::chrono::milliseconds(0)), std::nullopt) << "no event";
}

TEST_F(SidecarOnPipeWire, LibPipeWireWritesNothingOnStandardError) {
    // Short of descriptors, libpipewire fails in a different place at each
    // limit, and would say so on standard error; asked to say everything
    // (PIPEWIRE_DEBUG), it would talk all the time.
    std::map<std::string, std::string> debugging = session_.environment();
    debugging["PIPEWIRE_DEBUG"] = "5";
    Sidecar talkative(debugging);
    EXPECT_EQ(talkative.watch(1), IDLE_EVENT);
    EXPECT_EQ(talkative.finish(), 0);
    const std::string said = talkative.errors();
    EXPECT_TRUE(said.empty()) << said.substr(0, 500);

    // The sanitizers' own checks need descriptors (UBSan makes a pipe to
    // see whether memory can be read), and without them report faults that
    // are not there.
    if (testing::SANITIZED) return;
    int started = 0;
    for (int descriptors = 4; descriptors <= 16; ++descriptors) {
        Sidecar sidecar(session_.environment(), "-S -n " + std::to_string(descriptors));
        // The fewest leave the dynamic loader no room to start it at all.
        sidecar.process().write_line(R"({"id":0,"method":"hello"})");
        if (!sidecar.process().next_line()) continue;
        ++started;
        sidecar.process().write_line(R"({"id":1,"method":"activity.watch"})");
        std::optional<std::string> reply = sidecar.process().next_line();
        // The first event and the reply come in either order.
        if (reply == IDLE_EVENT) reply = sidecar.process().next_line();
        ASSERT_TRUE(reply) << descriptors << " descriptors";
        EXPECT_TRUE(*reply == ok_reply(1) || reply->find(R"("code":"unsupported")") != std::string::npos)
            << *reply;
        EXPECT_EQ(sidecar.finish(), 0) << descriptors << " descriptors";
        EXPECT_EQ(sidecar.errors(), "") << descriptors << " descriptors";
    }
    EXPECT_GE(started, 10);
}

// Only where the address space can be capped (not under the sanitizers).
TEST_F(SidecarOnPipeWire, AThreadThatLibPipeWireCannotStartIsFatal) {
    if (testing::SANITIZED) GTEST_SKIP() << "the address space cannot be capped in this build";
    // Each thread's stack would be 4 GiB, in an address space of 3 GiB: no
    // thread can start, while the rest of the sidecar has room.
    Sidecar sidecar(session_.environment(), "-S -s 4194304 -v 3145728");
    sidecar.process().write_line(R"({"id":1,"method":"hello"})");
    ASSERT_TRUE(sidecar.process().next_line()) << "the sidecar itself runs";
    sidecar.process().write_line(R"({"id":2,"method":"activity.watch"})");
    EXPECT_EQ(sidecar.process().next_line(), std::nullopt) << "no answer";
    std::optional<int> status = sidecar.process().wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_EQ(sidecar.errors(), "failed to spawn thread: Resource temporarily unavailable\n");
}

TEST(SidecarWithoutPipeWire, WatchIsUnsupportedAndStaysOff) {
    TempDirectory empty;
    Sidecar sidecar({{"XDG_RUNTIME_DIR", empty.path().string()}});
    const std::string refused =
        R"({"error":{"code":"unsupported","message":"PipeWire wouldn't report changes in microphone use"},"id":)";
    sidecar.process().write_line(R"({"id":1,"method":"activity.watch"})");
    EXPECT_EQ(sidecar.process().next_line(), refused + "1,\"ok\":false}");
    sidecar.process().write_line(R"({"id":2,"method":"activity.watch"})");
    EXPECT_EQ(sidecar.process().next_line(), refused + "2,\"ok\":false}") << "each watch tries again";
    sidecar.process().write_line(R"({"id":3,"method":"activity.unwatch"})");
    EXPECT_EQ(sidecar.process().next_line(), ok_reply(3));
    EXPECT_EQ(sidecar.finish(), 0);
    EXPECT_EQ(sidecar.errors(), "");
}

}  // namespace
}  // namespace sidecar
