// Who a capture belongs to on the Mac: the process the system holds
// responsible for each capturing one, named from its process object, from
// the application bundle that holds its executable, or from its name, with
// every CoreFoundation object it takes released once (the fixture checks).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/audio_fixture.h"
#include "platform/macos/core_audio_source.h"
#include "platform/substitute/core_foundation.h"
#include "platform/substitute/window_model.h"

namespace sidecar {
namespace {

using substitute::AudioMachine;
using substitute::AudioProcess;

class ResponsibleProcess : public AudioMachineTest {
protected:
    void SetUp() override {
        AudioMachineTest::SetUp();
        substitute::reset_window_model();
        substitute::set_bundles({});
    }
    void TearDown() override {
        source_.reset();
        signals_.reset();
        substitute::reset_window_model();
        substitute::set_bundles({});
        AudioMachineTest::TearDown();
    }

    CoreAudioSource& start() {
        auto [sender, receiver] = make_signal_channel();
        signals_.emplace(std::move(receiver));
        auto opened = CoreAudioSource::open(std::move(sender), MicActivityMode::per_app);
        EXPECT_TRUE(opened.has_value());
        source_ = std::move(opened).value();
        source_->set_responsible_lookup(true);
        return *source_;
    }

    static void set_responsible(std::map<pid_t, pid_t> table, bool lookup_exists = true) {
        substitute::WindowModel model;
        model.responsible = std::move(table);
        model.responsibility_lookup_exists = lookup_exists;
        substitute::set_window_model(std::move(model));
    }

    std::optional<SignalReceiver> signals_;
    std::unique_ptr<CoreAudioSource> source_;
};

// A browser's helper and the system web engine's GPU process capture for
// other applications; a recorder for itself; a tool without a bundle and a
// process that has exited answer for helpers too.
TEST_F(ResponsibleProcess, EachCaptureNamesItsResponsibleProcess) {
    substitute::reset_audio([] {
        AudioMachine m = substitute::idle_audio_machine();
        m.devices[0].running = 1;
        m.processes = {
            AudioProcess{100, 501, 1, "com.example.browser.helper"},  // the browser's audio helper
            AudioProcess{101, 500, 0, "com.example.browser"},         // the browser, an audio client too
            AudioProcess{102, 601, 1, "com.apple.WebKit.GPU"},        // outside its application's bundle
            AudioProcess{103, 700, 1, "com.example.recorder"},        // its own
            AudioProcess{104, 801, 1, std::nullopt},                  // a helper of a bare tool
            AudioProcess{105, 901, 1, "com.example.orphan"},          // its application has exited
        };
        m.names = {{501, "Browser Helper"}, {500, "Browser"},  {601, "com.apple.WebKit.GPU"},
                   {600, "Safari"},         {700, "Recorder"}, {801, "worker"},
                   {800, "tool"},           {901, "Orphan"}};
        return m;
    }());
    set_responsible({{501, 500}, {601, 600}, {801, 800}, {901, 900}});
    substitute::set_executable_paths({
        {600, "/Applications/Safari.app/Contents/MacOS/Safari"},
        {601,
         "/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
         "com.apple.WebKit.GPU.xpc/Contents/MacOS/com.apple.WebKit.GPU"},
        {800, "/usr/local/bin/tool"},
    });
    substitute::set_bundles({{"/Applications/Safari.app", "com.apple.Safari"}});

    const ActivitySnapshot snapshot = start().snapshot();
    const ActivitySnapshot expected{
        {
            AppInfo{501, "com.example.browser.helper", "Browser Helper",
                    ProcessIdentity{500, "com.example.browser", "Browser"}},
            AppInfo{601, "com.apple.WebKit.GPU", "com.apple.WebKit.GPU",
                    ProcessIdentity{600, "com.apple.Safari", "Safari"}},
            AppInfo{700, "com.example.recorder", "Recorder",
                    ProcessIdentity{700, "com.example.recorder", "Recorder"}},
            AppInfo{801, "worker", "worker", ProcessIdentity{800, "tool", "tool"}},
            AppInfo{901, "com.example.orphan", "Orphan", ProcessIdentity{900, "", ""}},
        },
        true};
    EXPECT_EQ(snapshot, expected);
}

// The enclosing bundle is the innermost *.app; a bundle without an
// identifier, a path in no bundle, a bundle that is not there, or a lookup
// that answers nothing fall back to the name.
TEST_F(ResponsibleProcess, BundleOfTheExecutableOrTheName) {
    struct Case {
        const char* path;
        std::optional<std::string> bundle_path;
        std::optional<std::string> identifier;
        const char* app_id;
    };
    const Case cases[] = {
        {"/Applications/Chat.app/Contents/Frameworks/Chat Helper.app/Contents/MacOS/Chat Helper",
         "/Applications/Chat.app/Contents/Frameworks/Chat Helper.app", "com.example.chat.helper",
         "com.example.chat.helper"},
        {"/Applications/Chat.app/Contents/MacOS/Chat", "/Applications/Chat.app", "com.example.chat",
         "com.example.chat"},
        {"/Applications/Chat.app/Contents/MacOS/Chat", "/Applications/Chat.app", std::nullopt, "Chat"},
        {"/Applications/Chat.app/Contents/MacOS/Chat", std::nullopt, std::nullopt, "Chat"},
        {"/opt/.app/bin/chat", "/opt/.app", "com.example.nobundle", "Chat"},
        {"/usr/bin/chat", std::nullopt, std::nullopt, "Chat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        substitute::reset_audio([] {
            AudioMachine m = substitute::idle_audio_machine();
            m.devices[0].running = 1;
            m.processes = {AudioProcess{100, 501, 1, "com.example.helper"}};
            m.names = {{501, "Helper"}, {500, "Chat"}};
            return m;
        }());
        set_responsible({{501, 500}});
        substitute::set_executable_paths({{500, c.path}});
        std::map<std::string, std::optional<std::string>> bundles;
        if (c.bundle_path) bundles[*c.bundle_path] = c.identifier;
        substitute::set_bundles(std::move(bundles));

        const ActivitySnapshot snapshot = start().snapshot();
        ASSERT_EQ(snapshot.apps.size(), 1u);
        EXPECT_EQ(snapshot.apps[0].responsible, (ProcessIdentity{500, c.app_id, "Chat"}));
        source_.reset();
        EXPECT_EQ(substitute::live_objects(), 0u);
    }
}

// Without the private lookup, or when it has no answer, each process is
// its own; not asked, no responsible process is looked for at all.
TEST_F(ResponsibleProcess, WithoutAnAnswerEachProcessIsItsOwn) {
    substitute::reset_audio([] {
        AudioMachine m = substitute::idle_audio_machine();
        m.devices[0].running = 1;
        m.processes = {AudioProcess{100, 501, 1, "com.example.helper"}};
        m.names = {{501, "Helper"}, {500, "App"}};
        return m;
    }());
    const ProcessIdentity own{501, "com.example.helper", "Helper"};
    for (const auto& [table, exists] : {std::pair{std::map<pid_t, pid_t>{{501, 500}}, false},
                                        std::pair{std::map<pid_t, pid_t>{{501, -1}}, true},
                                        std::pair{std::map<pid_t, pid_t>{{501, 0}}, true}}) {
        set_responsible(table, exists);
        EXPECT_EQ(start().snapshot().apps.at(0).responsible, own);
    }

    set_responsible({{501, 500}});
    CoreAudioSource& source = start();
    source.set_responsible_lookup(false);
    EXPECT_EQ(source.snapshot().apps.at(0).responsible, std::nullopt);
    EXPECT_TRUE(substitute::window_calls().empty()) << "the lookup was asked unasked";
}

// The objects of the list are asked for their pid once, not at every scan;
// the one that matches is asked again, so that an object id the system has
// given to another process since is not believed.
TEST_F(ResponsibleProcess, ProcessObjectsAreAskedForTheirPidOnceAndTheMatchAgain) {
    substitute::reset_audio([] {
        AudioMachine m = substitute::idle_audio_machine();
        m.devices[0].running = 1;
        m.processes = {AudioProcess{100, 501, 1, "com.example.helper"}};
        for (AudioObjectID id = 101; id <= 120; ++id) {
            m.processes.push_back(
                AudioProcess{id, static_cast<std::int32_t>(id + 1000), 0, "com.example.other"});
        }
        m.processes.push_back(AudioProcess{121, 500, 0, "com.example.app"});
        m.names = {{501, "Helper"}, {500, "App"}};
        return m;
    }());
    set_responsible({{501, 500}});
    CoreAudioSource& source = start();
    const ProcessIdentity app{500, "com.example.app", "App"};
    ASSERT_EQ(source.snapshot().apps.at(0).responsible, app);

    const auto pid_reads = [] {
        std::size_t reads = 0;
        for (const Call& call : calls()) {
            if (call.call == substitute::AudioCall::get_data && call.selector == kAudioProcessPropertyPID)
                ++reads;
        }
        return reads;
    };
    substitute::clear_audio_calls();
    ASSERT_EQ(source.snapshot().apps.at(0).responsible, app);
    EXPECT_EQ(pid_reads(), 2u) << "the capture's own, and the match's again";

    // Object 121 now stands for another process, and a new object for the
    // application.
    substitute::change_audio([](AudioMachine& m) {
        m.processes[21].pid = 9000;
        m.processes.push_back(AudioProcess{122, 500, 0, "com.example.app.moved"});
    });
    EXPECT_EQ(source.snapshot().apps.at(0).responsible,
              (ProcessIdentity{500, "com.example.app.moved", "App"}));
}

}  // namespace
}  // namespace sidecar
