// The in-memory audio machine that stands in for CoreAudio: what it serves,
// when and from where it calls listeners, failure rules, proc_name and
// proc_pidpath.
#include "platform/substitute/audio_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_fixture.h"
#include "platform/substitute/libproc.h"

namespace sidecar {
namespace {

using substitute::AudioCall;
using substitute::AudioMachine;
using substitute::AudioProcess;
using substitute::IDLE_INPUT_DEVICE;

constexpr AudioObjectPropertyAddress address(
    AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

UInt32 read_scalar(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus* status) {
    const AudioObjectPropertyAddress at = address(selector);
    UInt32 value = 0;
    UInt32 size = sizeof(value);
    *status = AudioObjectGetPropertyData(object, &at, 0, nullptr, &size, &value);
    return value;
}

// Records every call of the listener: on which thread, for what.
struct Heard {
    std::thread::id thread;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
};
std::vector<Heard> heard;

OSStatus record_call(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void*) {
    EXPECT_EQ(count, 1u);
    heard.push_back({std::this_thread::get_id(), object, addresses[0].mSelector, addresses[0].mScope});
    return 0;
}

CFRunLoopRef notification_run_loop() {
    const AudioObjectPropertyAddress at = address(kAudioHardwarePropertyRunLoop);
    CFRunLoopRef run_loop = nullptr;
    UInt32 size = sizeof(run_loop);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &at, 0, nullptr, &size, &run_loop), 0);
    EXPECT_EQ(size, sizeof(run_loop));
    return run_loop;
}

OSStatus set_notification_run_loop(CFRunLoopRef run_loop) {
    const AudioObjectPropertyAddress at = address(kAudioHardwarePropertyRunLoop);
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &at, 0, nullptr, sizeof(run_loop), &run_loop);
}

// Listeners are called on the audio system's own thread here; the process's
// setting is put back afterwards.
class AudioModel : public AudioMachineTest {
protected:
    void SetUp() override {
        AudioMachineTest::SetUp();
        heard.clear();
        saved_run_loop_ = notification_run_loop();
        ASSERT_EQ(set_notification_run_loop(nullptr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(set_notification_run_loop(saved_run_loop_), 0);
        AudioMachineTest::TearDown();
    }

    CFRunLoopRef saved_run_loop_ = nullptr;

    static void listen(AudioObjectID object, AudioObjectPropertySelector selector,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        const AudioObjectPropertyAddress at = address(selector, scope);
        ASSERT_EQ(AudioObjectAddPropertyListener(object, &at, record_call, nullptr), 0);
    }
};

TEST_F(AudioModel, IdleMachineHasTheProcessListAndOneQuietInputDevice) {
    const AudioObjectPropertyAddress processes = address(kAudioHardwarePropertyProcessObjectList);
    EXPECT_TRUE(AudioObjectHasProperty(kAudioObjectSystemObject, &processes));
    UInt32 size = 99;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &processes, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);

    const AudioObjectPropertyAddress devices = address(kAudioHardwarePropertyDevices);
    AudioObjectID ids[4] = {};
    size = sizeof(ids);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), 0);
    ASSERT_EQ(size, sizeof(AudioObjectID));
    EXPECT_EQ(ids[0], IDLE_INPUT_DEVICE);

    const AudioObjectPropertyAddress input =
        address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(AudioObjectGetPropertyDataSize(IDLE_INPUT_DEVICE, &input, 0, nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(AudioObjectID));
    OSStatus status;
    EXPECT_EQ(read_scalar(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere, &status), 0u);
    EXPECT_EQ(status, 0);
}

TEST_F(AudioModel, ChangeCallsTheListenersOfChangedPropertiesFromAnotherThreadBeforeReturning) {
    substitute::change_audio([](AudioMachine& m) { m.devices.push_back({41, 1, 0, 0}); });
    listen(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
    listen(41, kAudioDevicePropertyDeviceIsRunningSomewhere);
    listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);

    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].object, IDLE_INPUT_DEVICE);
    EXPECT_EQ(heard[0].selector, kAudioDevicePropertyDeviceIsRunningSomewhere);
    EXPECT_NE(heard[0].thread, std::this_thread::get_id());

    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });  // no change
    EXPECT_EQ(heard.size(), 1u);

    substitute::notify_audio(41, kAudioDevicePropertyDeviceIsRunningSomewhere);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].object, 41u);
    EXPECT_EQ(substitute::audio_listener_calls(), 2u);
}

// A listener hears the scope it names: a device's streams change in the
// scope they belong to and in the global scope, which lists them all.
TEST_F(AudioModel, StreamListenersHearTheScopeTheyNameOnly) {
    const AudioObjectPropertyScope INPT = kAudioObjectPropertyScopeInput;
    const AudioObjectPropertyScope OUTP = kAudioObjectPropertyScopeOutput;
    const AudioObjectPropertyScope GLOB = kAudioObjectPropertyScopeGlobal;
    substitute::change_audio([](AudioMachine& m) { m.devices.push_back({50, 0, 2, 0}); });
    for (AudioObjectPropertyScope scope : {INPT, OUTP, GLOB}) listen(50, kAudioDevicePropertyStreams, scope);
    const auto scopes_heard = [] {
        std::vector<AudioObjectPropertyScope> scopes;
        for (const Heard& h : heard) scopes.push_back(h.scope);
        heard.clear();
        return scopes;
    };

    substitute::change_audio([](AudioMachine& m) { m.devices[1].input_streams = 1; });
    EXPECT_EQ(scopes_heard(), (std::vector<AudioObjectPropertyScope>{INPT, GLOB}));
    substitute::change_audio([](AudioMachine& m) { m.devices[1].output_streams = 3; });
    EXPECT_EQ(scopes_heard(), (std::vector<AudioObjectPropertyScope>{OUTP, GLOB}));
    // A stream that moves from output to input leaves the global list as it was.
    substitute::change_audio([](AudioMachine& m) {
        ++m.devices[1].input_streams;
        --m.devices[1].output_streams;
    });
    EXPECT_EQ(scopes_heard(), (std::vector<AudioObjectPropertyScope>{INPT, OUTP, GLOB}));
    substitute::change_audio([](AudioMachine& m) { m.devices[1].running = 1; });
    EXPECT_TRUE(scopes_heard().empty());
}

TEST_F(AudioModel, NotificationsAreHeldForARunLoopUntilRunLoopIsSetToNull) {
    listen(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
    static char never_runs;
    ASSERT_EQ(set_notification_run_loop(reinterpret_cast<CFRunLoopRef>(&never_runs)), 0);
    EXPECT_FALSE(substitute::audio_notifications_on_own_thread());

    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });
    substitute::notify_audio(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(substitute::held_audio_notifications(), 2u);

    // From now on the audio system calls listeners on a thread of its own;
    // what was held stays held.
    ASSERT_EQ(set_notification_run_loop(nullptr), 0);
    EXPECT_TRUE(substitute::audio_notifications_on_own_thread());
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 0; });
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_NE(heard[0].thread, std::this_thread::get_id());
    EXPECT_EQ(substitute::held_audio_notifications(), 2u);
}

TEST_F(AudioModel, OnlyTheRunLoopCanBeSetAndOnlyWithARunLoopsSize) {
    CFRunLoopRef none = nullptr;
    const AudioObjectPropertyAddress run_loop = address(kAudioHardwarePropertyRunLoop);
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &run_loop, 0, nullptr, 4, &none),
              substitute::AUDIO_BAD_SIZE);
    EXPECT_EQ(
        AudioObjectSetPropertyData(kAudioObjectSystemObject, &run_loop, 0, nullptr, sizeof(none), nullptr),
        substitute::AUDIO_BAD_SIZE);
    const AudioObjectPropertyAddress on_input =
        address(kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeInput);
    EXPECT_EQ(
        AudioObjectSetPropertyData(kAudioObjectSystemObject, &on_input, 0, nullptr, sizeof(none), &none),
        substitute::AUDIO_UNKNOWN_PROPERTY);
    EXPECT_EQ(AudioObjectSetPropertyData(IDLE_INPUT_DEVICE, &run_loop, 0, nullptr, sizeof(none), &none),
              substitute::AUDIO_UNKNOWN_PROPERTY);
    const AudioObjectPropertyAddress devices = address(kAudioHardwarePropertyDevices);
    UInt32 no_devices = 0;
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, 4, &no_devices),
              substitute::AUDIO_ILLEGAL_OPERATION);
    EXPECT_EQ(substitute::audio_machine().devices.size(), 1u);
}

TEST_F(AudioModel, RestartDropsEveryListenerButThoseOnTheRestartWhichHearOfIt) {
    listen(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
    listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    listen(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);

    substitute::restart_audio_service();

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].selector, kAudioHardwarePropertyServiceRestarted);
    EXPECT_NE(heard[0].thread, std::this_thread::get_id());
    ASSERT_EQ(substitute::audio_listeners().size(), 1u);
    EXPECT_EQ(substitute::audio_listeners()[0].address.mSelector, kAudioHardwarePropertyServiceRestarted);
    // What the client had added is gone: its changes reach nobody.
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });
    EXPECT_EQ(heard.size(), 1u);
    const AudioObjectPropertyAddress gone = address(kAudioDevicePropertyDeviceIsRunningSomewhere);
    EXPECT_NE(AudioObjectRemovePropertyListener(IDLE_INPUT_DEVICE, &gone, record_call, nullptr), 0);
}

TEST_F(AudioModel, ListenersOfAnObjectThatLeavesAreDroppedWithIt) {
    listen(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere);
    listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);

    substitute::change_audio([](AudioMachine& m) { m.devices.clear(); });

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].selector, kAudioHardwarePropertyDevices);
    ASSERT_EQ(substitute::audio_listeners().size(), 1u);
    EXPECT_EQ(substitute::audio_listeners()[0].object, kAudioObjectSystemObject);
}

TEST_F(AudioModel, MissingObjectsAndPropertiesAreRefused) {
    const AudioObjectPropertyAddress gone = address(kAudioDevicePropertyDeviceIsRunningSomewhere);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(77, &gone, 0, nullptr, &size), substitute::AUDIO_BAD_OBJECT);
    EXPECT_EQ(AudioObjectAddPropertyListener(77, &gone, record_call, nullptr), substitute::AUDIO_BAD_OBJECT);

    const AudioObjectPropertyAddress wrong_scope{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                 kAudioObjectPropertyScopeInput,
                                                 kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress wrong_element{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                   kAudioObjectPropertyScopeGlobal, 1};
    for (const AudioObjectPropertyAddress& at :
         {wrong_scope, wrong_element, address(kAudioProcessPropertyPID)}) {
        EXPECT_EQ(AudioObjectGetPropertyDataSize(IDLE_INPUT_DEVICE, &at, 0, nullptr, &size),
                  substitute::AUDIO_UNKNOWN_PROPERTY);
    }

    substitute::change_audio([](AudioMachine& m) { m.has_process_list = false; });
    const AudioObjectPropertyAddress processes = address(kAudioHardwarePropertyProcessObjectList);
    EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &processes));
}

TEST_F(AudioModel, ReadsFitTheCallersBuffer) {
    substitute::change_audio([](AudioMachine& m) { m.devices.push_back({41, 1, 0, 0}); });
    const AudioObjectPropertyAddress devices = address(kAudioHardwarePropertyDevices);
    AudioObjectID ids[2] = {};
    UInt32 size = sizeof(AudioObjectID) + 3;  // room for one id
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), 0);
    EXPECT_EQ(size, sizeof(AudioObjectID));
    EXPECT_EQ(ids[0], IDLE_INPUT_DEVICE);
    EXPECT_EQ(ids[1], 0u);

    const AudioObjectPropertyAddress gone = address(kAudioDevicePropertyDeviceIsRunningSomewhere);
    std::uint16_t small = 0;
    size = sizeof(small);
    EXPECT_EQ(AudioObjectGetPropertyData(IDLE_INPUT_DEVICE, &gone, 0, nullptr, &size, &small),
              substitute::AUDIO_BAD_SIZE);
}

TEST_F(AudioModel, FailureRulesCountDownOrLastUntilCleared) {
    const AudioObjectPropertySelector GONE = kAudioDevicePropertyDeviceIsRunningSomewhere;
    substitute::fail_audio_call(AudioCall::get_data, IDLE_INPUT_DEVICE, GONE, 5, 2);
    OSStatus status;
    read_scalar(IDLE_INPUT_DEVICE, GONE, &status);
    EXPECT_EQ(status, 5);
    read_scalar(IDLE_INPUT_DEVICE, GONE, &status);
    EXPECT_EQ(status, 5);
    read_scalar(IDLE_INPUT_DEVICE, GONE, &status);
    EXPECT_EQ(status, 0);

    // Another call kind or another object is not touched; the newest rule
    // answers first.
    substitute::fail_audio_call(AudioCall::get_data, IDLE_INPUT_DEVICE, GONE, 6, std::nullopt);
    substitute::fail_audio_call(AudioCall::get_data, IDLE_INPUT_DEVICE, GONE, 7, 1);
    const AudioObjectPropertyAddress gone = address(GONE);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(IDLE_INPUT_DEVICE, &gone, 0, nullptr, &size), 0);
    read_scalar(IDLE_INPUT_DEVICE, GONE, &status);
    EXPECT_EQ(status, 7);
    for (int i = 0; i < 3; ++i) {
        read_scalar(IDLE_INPUT_DEVICE, GONE, &status);
        EXPECT_EQ(status, 6);
    }
    substitute::clear_audio_failures();
    read_scalar(IDLE_INPUT_DEVICE, GONE, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(AudioModel, BundleIdentifierIsANewStringForTheCaller) {
    substitute::change_audio([](AudioMachine& m) {
        m.processes.push_back(AudioProcess{100, 501, 1, "com.example.recorder"});
    });
    const AudioObjectPropertyAddress bundle = address(kAudioProcessPropertyBundleID);
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    ASSERT_EQ(AudioObjectGetPropertyData(100, &bundle, 0, nullptr, &size, &string), 0);

    ASSERT_NE(string, nullptr);
    EXPECT_EQ(substitute::live_objects(), 1u);
    char text[64] = {};
    EXPECT_TRUE(CFStringGetCString(string, text, sizeof(text), kCFStringEncodingUTF8));
    EXPECT_STREQ(text, "com.example.recorder");
    CFRelease(string);
}

TEST_F(AudioModel, ProcNameCopiesAtMostTheBufferAndTellsHowMuch) {
    substitute::change_audio([](AudioMachine& m) { m.names[501] = "Recorder"; });
    char buffer[8] = {};

    EXPECT_EQ(proc_name(501, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "Reco");
    EXPECT_EQ(buffer[4], '\0');
    EXPECT_EQ(proc_name(501, buffer, sizeof(buffer)), 8);
    EXPECT_EQ(proc_name(502, buffer, sizeof(buffer)), 0);
    substitute::fail_audio_call(AudioCall::proc_name, 501, 0, -1);
    EXPECT_EQ(proc_name(501, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(proc_name(501, buffer, sizeof(buffer)), 8);
}

// The system takes a buffer from PROC_PIDPATHINFO_SIZE to
// PROC_PIDPATHINFO_MAXSIZE bytes and answers 0 outside that range.
TEST_F(AudioModel, ProcPidpathTakesOnlyBuffersOfTheSizesTheSystemTakes) {
    const std::string path = "/Applications/Recorder.app/Contents/MacOS/Recorder";
    substitute::set_executable_paths({{501, path}, {502, std::string(PROC_PIDPATHINFO_SIZE, 'x')}});
    struct Case {
        int pid;
        std::uint32_t size;
        int expected;
    };
    const Case cases[] = {
        {501, PROC_PIDPATHINFO_SIZE - 1, 0},
        {501, PROC_PIDPATHINFO_SIZE, static_cast<int>(path.size())},
        {501, PROC_PIDPATHINFO_MAXSIZE, static_cast<int>(path.size())},
        {501, PROC_PIDPATHINFO_MAXSIZE + 1, 0},
        {503, PROC_PIDPATHINFO_MAXSIZE, 0},  // a pid without a path
        {502, PROC_PIDPATHINFO_SIZE, 0},     // the path and its NUL do not fit
    };
    std::vector<char> buffer(PROC_PIDPATHINFO_MAXSIZE + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE("pid " + std::to_string(c.pid) + ", " + std::to_string(c.size) + " bytes");
        std::fill(buffer.begin(), buffer.end(), '?');
        EXPECT_EQ(proc_pidpath(c.pid, buffer.data(), c.size), c.expected);
        if (c.expected > 0) {
            EXPECT_STREQ(buffer.data(), path.c_str());
        }
    }
    substitute::set_executable_paths({});
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// The Linux sidecar runs on the substitute for as long as its host likes:
// the call log must not grow with every request.
TEST(AudioCallLog, KeepsOnlyTheLatestCalls) {
    substitute::reset_audio();
    const AudioObjectPropertyAddress devices{0x64657623, 0x676C6F62, 0};
    const AudioObjectPropertyAddress processes{0x70727323, 0x676C6F62, 0};
    for (std::size_t i = 0; i < substitute::MAX_LOGGED_CALLS * 2; ++i) AudioObjectHasProperty(1, &devices);
    AudioObjectHasProperty(1, &processes);

    const std::vector<substitute::AudioCallRecord> calls = substitute::audio_calls();
    EXPECT_LE(calls.size(), substitute::MAX_LOGGED_CALLS);
    EXPECT_GE(calls.size(), substitute::MAX_LOGGED_CALLS / 2);
    EXPECT_EQ(calls.back().address.mSelector, processes.mSelector);
    substitute::reset_audio();
}

}  // namespace
}  // namespace sidecar
