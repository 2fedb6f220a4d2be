// AudioSessionSource against the stand-in of the audio session service, with
// real processes (test-window.exe) behind the sessions' pids.

#include "platform/windows/audio_session_source.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "windows/audio_session_standin.h"
#include "windows/child_process.h"

namespace sidecar::testing {
namespace {

using Kind = StandInAudioService::SessionKind;

const std::wstring MICROPHONE = L"{0.0.1.00000000}.{microphone}";
const std::wstring HEADSET = L"{0.0.1.00000000}.{headset}";

// A process to name in sessions: test-window.exe without a window.
class Process {
public:
    Process() : child_(L"test-window.exe") {
        EXPECT_TRUE(child_.started());
        EXPECT_EQ(child_.read_line(), "ready\n");
    }
    DWORD pid() const { return child_.pid(); }
    // Its line in describe(): pid, appId, name.
    std::string line() const {
        return std::to_string(pid()) + " " + to_utf8(build_directory() + L"test-window.exe") +
               " test-window.exe";
    }
    void exit() {
        child_.close_input();
        EXPECT_EQ(child_.wait(), 0u);
    }

private:
    ChildProcess child_;
};

std::string describe(const ActivitySnapshot& snapshot) {
    std::string text = snapshot.active ? "active" : "idle";
    for (const AppInfo& app : snapshot.apps) {
        text += "\n" + std::to_string(app.pid) + " " + app.appId + " " + app.name;
        if (app.responsible) {
            text += " for " + std::to_string(app.responsible->pid) + " " + app.responsible->appId + " " +
                    app.responsible->name;
        }
    }
    return text;
}

class AudioSessionSourceTest : public ::testing::Test {
protected:
    void TearDown() override {
        source_.reset();
        service_.deliver_notifications();
        EXPECT_EQ(service_.registered_sinks(), 0) << "registrations left behind";
        EXPECT_EQ(service_.live_objects(), 0) << "objects of the service still referenced";
        for (const std::string& violation : service_.violations()) ADD_FAILURE() << violation;
        // Every sink holds a sender: with ours gone, none is left.
        channel_.first = make_signal_channel().first;
        while (channel_.second.try_recv().status == RecvStatus::message) {
        }
        EXPECT_EQ(channel_.second.try_recv().status, RecvStatus::disconnected) << "a sink was never freed";
    }

    void open() {
        auto opened = AudioSessionSource::open(service_.make_enumerator(), channel_.first);
        ASSERT_TRUE(opened) << opened.error();
        source_ = std::move(opened).value();
        // Whatever the opening itself set off is not a change.
        service_.deliver_notifications();
        static_cast<void>(channel_.second.try_recv());
    }

    // Every notification delivered: whether one of them woke the watcher.
    bool woken() {
        service_.deliver_notifications();
        return channel_.second.try_recv().status == RecvStatus::message;
    }

    std::string snapshot() { return describe(source_->snapshot()); }

    StandInAudioService service_;
    std::pair<SignalSender, SignalReceiver> channel_ = make_signal_channel();
    std::unique_ptr<AudioSessionSource> source_;
};

TEST_F(AudioSessionSourceTest, HearsACaptureStartAndEnd) {
    Process recorder;
    service_.add_endpoint(MICROPHONE);
    const int session = service_.create_session(MICROPHONE, recorder.pid(), AudioSessionStateInactive);
    open();
    EXPECT_EQ(snapshot(), "idle");

    service_.set_state(session, AudioSessionStateActive);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "active\n" + recorder.line());

    service_.set_state(session, AudioSessionStateInactive);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "idle");
}

// Announced sessions are taken from the announcement, since the enumerator
// may not list them yet.
TEST_F(AudioSessionSourceTest, HearsASessionCreatedAfterTheWatchStarted) {
    for (const bool listed_late : {false, true}) {
        SCOPED_TRACE(listed_late ? "listed late" : "listed at once");
        service_.list_new_sessions_late(listed_late);
        Process recorder;
        const std::wstring endpoint = MICROPHONE + (listed_late ? L"late" : L"");
        service_.add_endpoint(endpoint);
        open();
        EXPECT_EQ(snapshot(), "idle");

        service_.create_session(endpoint, recorder.pid(), AudioSessionStateActive);
        EXPECT_TRUE(woken());
        EXPECT_EQ(snapshot(), "active\n" + recorder.line());
        service_.catch_up();
        EXPECT_EQ(snapshot(), "active\n" + recorder.line()) << "the same session, once";
        service_.exit_process(recorder.pid());
        recorder.exit();
        EXPECT_TRUE(woken());
        EXPECT_EQ(snapshot(), "idle");
        source_.reset();
    }
}

TEST_F(AudioSessionSourceTest, FollowsAnEndpointAddedAndRemovedWhileWatching) {
    Process recorder;
    open();
    EXPECT_EQ(snapshot(), "idle");
    EXPECT_EQ(service_.registered_sinks(), 1);

    service_.add_endpoint(HEADSET);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "idle");
    EXPECT_EQ(service_.registered_sinks(), 2) << "the headset's sessions are listened to";

    service_.create_session(HEADSET, recorder.pid(), AudioSessionStateActive);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "active\n" + recorder.line());

    service_.remove_endpoint(HEADSET);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "idle");
    EXPECT_EQ(service_.registered_sinks(), 1) << "nothing of the headset is left registered";
}

// An endpoint unplugged and plugged back between two looks is another
// device to the service: what the source had of it is dead.
TEST_F(AudioSessionSourceTest, HearsAnEndpointRemovedAndBackBeforeItLooked) {
    Process recorder;
    service_.add_endpoint(MICROPHONE);
    open();
    EXPECT_EQ(snapshot(), "idle");

    service_.remove_endpoint(MICROPHONE);
    service_.add_endpoint(MICROPHONE);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "idle");
    EXPECT_EQ(service_.registered_sinks(), 2) << "the endpoint's new sessions are listened to";

    service_.create_session(MICROPHONE, recorder.pid(), AudioSessionStateActive);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "active\n" + recorder.line());
}

// The process goes first; the service marks its session expired after.
TEST_F(AudioSessionSourceTest, DropsAProcessThatExitsWhileCapturing) {
    Process recorder;
    Process other;
    service_.add_endpoint(MICROPHONE);
    service_.create_session(MICROPHONE, recorder.pid(), AudioSessionStateActive);
    service_.create_session(MICROPHONE, other.pid(), AudioSessionStateActive);
    open();
    EXPECT_EQ(snapshot(), "active\n" + std::min(recorder.line(), other.line()) + "\n" +
                              std::max(recorder.line(), other.line()));

    recorder.exit();
    EXPECT_EQ(snapshot(), "active\n" + other.line()) << "a session that outlives its process is no capture";

    service_.exit_process(recorder.pid());
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "active\n" + other.line());
    EXPECT_EQ(service_.registered_sinks(), 3) << "the expired session is let go";
}

// A session created between the registration and the first list is
// announced to no one; the list has it.
TEST_F(AudioSessionSourceTest, NeverReliesOnANotificationBeforeTheFirstList) {
    Process recorder;
    service_.add_endpoint(MICROPHONE);
    bool created = false;
    service_.after_session_registration([&] {
        if (!created) service_.create_session(MICROPHONE, recorder.pid(), AudioSessionStateActive);
        created = true;
    });
    open();
    EXPECT_EQ(service_.discarded_notifications(), 1);
    EXPECT_EQ(snapshot(), "active\n" + recorder.line());
}

TEST_F(AudioSessionSourceTest, CountsOnlyCaptureSessionsOfProcesses) {
    Process recorder;
    Process player;
    Process chimes;
    Process dual;
    service_.add_endpoint(MICROPHONE);
    service_.add_endpoint(HEADSET);
    service_.add_endpoint(L"speakers", eRender);
    service_.create_session(MICROPHONE, chimes.pid(), AudioSessionStateActive, Kind::system_sounds);
    service_.create_session(L"speakers", player.pid(), AudioSessionStateActive);
    // A session that spans processes still names the one that made it.
    service_.create_session(MICROPHONE, recorder.pid(), AudioSessionStateActive, Kind::several_processes);
    // A process on two endpoints is one app.
    service_.create_session(MICROPHONE, dual.pid(), AudioSessionStateActive);
    service_.create_session(HEADSET, dual.pid(), AudioSessionStateActive);
    open();
    EXPECT_EQ(snapshot(), "active\n" + std::min(recorder.line(), dual.line()) + "\n" +
                              std::max(recorder.line(), dual.line()));
}

// A helper that runs its application's executable is traced to the topmost
// such ancestor; a process started by another program is its own.
TEST_F(AudioSessionSourceTest, NamesTheTopmostAncestorRunningTheSameExecutable) {
    ChildProcess application(L"test-window.exe", L"child");
    ASSERT_TRUE(application.started());
    const std::optional<std::string> child_line = application.read_line();
    ASSERT_TRUE(child_line && child_line->rfind("child ", 0) == 0) << child_line.value_or("none");
    ASSERT_EQ(application.read_line(), "ready\n");
    const DWORD helper = static_cast<DWORD>(std::stoul(child_line->substr(6)));
    Process alone;
    const std::string executable = to_utf8(build_directory() + L"test-window.exe") + " test-window.exe";
    service_.add_endpoint(MICROPHONE);
    service_.create_session(MICROPHONE, helper, AudioSessionStateActive);
    service_.create_session(MICROPHONE, alone.pid(), AudioSessionStateActive);
    open();
    EXPECT_EQ(snapshot(), "active\n" + std::min(std::to_string(helper) + " " + executable, alone.line()) +
                              "\n" + std::max(std::to_string(helper) + " " + executable, alone.line()));

    source_->set_responsible_lookup(true);
    const std::string helper_line = std::to_string(helper) + " " + executable + " for " +
                                    std::to_string(application.pid()) + " " + executable;
    const std::string alone_line = alone.line() + " for " + alone.line();
    EXPECT_EQ(snapshot(),
              "active\n" + std::min(helper_line, alone_line) + "\n" + std::max(helper_line, alone_line));
}

TEST_F(AudioSessionSourceTest, LetsGoOfADisconnectedSession) {
    Process recorder;
    service_.add_endpoint(MICROPHONE);
    const int session = service_.create_session(MICROPHONE, recorder.pid(), AudioSessionStateActive);
    open();
    EXPECT_EQ(snapshot(), "active\n" + recorder.line());
    service_.disconnect(session, DisconnectReasonFormatChanged);
    EXPECT_TRUE(woken());
    EXPECT_EQ(snapshot(), "idle");
    EXPECT_EQ(service_.registered_sinks(), 2);
}

// The audio service stops (telling its sessions, or ending unexpectedly)
// and starts again without a word: the source reports nothing meanwhile,
// polls until it can list sessions again, and then hears new ones.
TEST_F(AudioSessionSourceTest, ComesBackAfterTheAudioServiceRestarts) {
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "ended unexpectedly");
        Process recorder;
        const std::wstring endpoint = MICROPHONE + (announced ? L"" : L"2");
        service_.add_endpoint(endpoint);
        service_.create_session(endpoint, recorder.pid(), AudioSessionStateActive);
        open();
        ActivitySnapshot first = source_->snapshot();
        EXPECT_EQ(describe(first), "active\n" + recorder.line());
        EXPECT_EQ(source_->poll_interval(first), std::nullopt);

        service_.stop_service(announced);
        if (announced) {
            EXPECT_TRUE(woken());
        }
        const ActivitySnapshot stopped = source_->snapshot();
        EXPECT_EQ(describe(stopped), "idle");
        EXPECT_EQ(source_->poll_interval(stopped), std::chrono::milliseconds(1000));
        EXPECT_EQ(source_->poll_interval(source_->snapshot()), std::chrono::milliseconds(1000))
            << "still down: still polling";

        service_.start_service();
        const ActivitySnapshot back = source_->snapshot();
        EXPECT_EQ(describe(back), "idle");
        EXPECT_EQ(source_->poll_interval(back), std::nullopt);
        service_.create_session(endpoint, recorder.pid(), AudioSessionStateActive);
        EXPECT_TRUE(woken()) << "the new service's sessions are heard";
        EXPECT_EQ(snapshot(), "active\n" + recorder.line());
        source_.reset();
        service_.remove_endpoint(endpoint);
        service_.deliver_notifications();
    }
}

TEST_F(AudioSessionSourceTest, IsUnsupportedWhereSessionsCannotBeListed) {
    service_.add_endpoint(MICROPHONE);
    service_.refuse_session_enumeration(true);
    auto opened = AudioSessionSource::open(service_.make_enumerator(), channel_.first);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Windows wouldn't report changes in microphone use");
    EXPECT_EQ(service_.registered_sinks(), 0);
}

// A thread of a single-threaded apartment would never hear of new sessions.
TEST_F(AudioSessionSourceTest, RefusesToOpenOnASingleThreadedApartment) {
    service_.add_endpoint(MICROPHONE);
    std::string error;
    std::thread([&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
        auto opened = AudioSessionSource::open(service_.make_enumerator(), channel_.first);
        error = opened ? "opened" : opened.error();
        CoUninitialize();
    }).join();
    EXPECT_EQ(error, "Windows wouldn't report changes in microphone use");
}

}  // namespace
}  // namespace sidecar::testing
