// The input-process scan against the in-memory audio machine: which devices
// and processes count, how each process is named, the listeners the scans
// keep and drop, the exact calls of one scan, and what destruction removes.
#include "platform/macos/core_audio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/audio_fixture.h"
#include "platform/macos/audio_properties.h"
#include "support/signal_channel.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using substitute::AudioCall;
using substitute::AudioDevice;
using substitute::AudioMachine;
using substitute::AudioProcess;
using substitute::IDLE_INPUT_DEVICE;
using Registration = std::pair<AudioObjectID, AudioObjectPropertySelector>;

// The UTF-8 bytes of U+FFFD, the replacement character. In the invalid name below the byte FF
// gives one, C3 without its second byte gives one, and the cut-off pair E2 82 at the end gives one
// for both bytes.
const std::string FFFD = "\xEF\xBF\xBD";
const Registration DEVICE_LIST{kAudioObjectSystemObject, kAudioHardwarePropertyDevices};
const Registration RESTART{kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted};
// Expected only when a source is opened in per_app mode; a device_only source must not have it.
const Registration PROCESS_LIST{kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList};
// What every open source listens to on the system object, in this order;
// in per_app mode also to the process list.
const std::vector<Registration> SYSTEM{DEVICE_LIST, RESTART};
// The order matters: registrations are compared as whole lists, and destruction removes them in
// the same order.
const std::vector<Registration> SYSTEM_PER_APP{DEVICE_LIST, RESTART, PROCESS_LIST};

// The listener on a device's input streams, which every device carries.
Registration streams_of(AudioObjectID device) {
    // A Registration has no scope, so that this one is made in the input scope is checked where
    // the raw listeners are examined.
    return {device, kAudioDevicePropertyStreams};
}

// Puts the system object's listeners in front of the given ones, which must be named in the order
// the scans register them: device streams, then running states, then processes.
std::vector<Registration> system_and(std::vector<Registration> more, bool per_app = false) {
    std::vector<Registration> all = per_app ? SYSTEM_PER_APP : SYSTEM;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The procedure every listener of that selector is registered with.
AudioObjectPropertyListenerProc procedure_for(AudioObjectPropertySelector selector) {
    return selector == kAudioHardwarePropertyServiceRestarted ? &on_service_restarted : &on_property_changed;
}
constexpr OSStatus REFUSED = -50;

// Asks the audio machine and not the source. A listener that the source forgot but never removed,
// or registered twice, shows up only in this count.
std::size_t listeners_on(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto all = substitute::audio_listeners();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const substitute::AudioListener& l) {
            return l.object == object && l.address.mSelector == selector;
        }));
}

class CoreAudioSourceTest : public AudioMachineTest {
protected:
    // A source as the watcher makes one: its device-list listener registered.
    CoreAudioSource& start(bool per_app) {
        auto [sender, receiver] = make_signal_channel();
        // The fixture keeps the receiving end, so the tests can read the wake-ups and see the
        // disconnection when the source goes.
        signals_.emplace(std::move(receiver));
        auto opened = CoreAudioSource::open(
            std::move(sender), per_app ? MicActivityMode::per_app : MicActivityMode::device_only);
        EXPECT_TRUE(opened.has_value());
        // A source held from an earlier start is destroyed here, so a reference returned before is
        // good only until the next start or the reset of source_.
        source_ = std::move(opened).value();
        return *source_;
    }

    // GoogleTest calls only this override, so the base has to be called by hand. It comes last,
    // after the source has removed its listeners from the machine.
    void TearDown() override {
        source_.reset();
        signals_.reset();
        AudioMachineTest::TearDown();
    }

    // Empty until start is called, since the receiver is created together with the sender that the
    // source takes.
    std::optional<SignalReceiver> signals_;
    std::unique_ptr<CoreAudioSource> source_;
};

// Without an input device nothing runs and only the device list and each
// device's input streams are listened to, whatever the mode; an output-only
// device does not count even when it runs.
struct NoInputCase {
    const char* name;
    // Each entry gives the id, the input streams, the output streams and the running value; no
    // device in these cases has an input stream.
    std::vector<AudioDevice> devices;
    bool per_app;
};

class NoInputDevice : public CoreAudioSourceTest, public ::testing::WithParamInterface<NoInputCase> {};

TEST_P(NoInputDevice, IsIdleAndListensToTheDeviceListAndStreamsOnly) {
    AudioMachine machine;
    machine.devices = GetParam().devices;
    substitute::reset_audio(machine);
    CoreAudioSource& source = start(GetParam().per_app);

    // The first field lists the capturing apps, the second says whether the microphone is in use.
    EXPECT_EQ(source.snapshot(), (ActivitySnapshot{{}, false}));

    // This set holds only the devices whose running state is listened to; a listener on a device's
    // streams does not put it there.
    EXPECT_TRUE(source.listened_devices_for_testing().empty());
    std::vector<Registration> expected = GetParam().per_app ? SYSTEM_PER_APP : SYSTEM;
    // Stream listeners follow the system ones in the order of the device list, one for each device
    // with or without input.
    for (const AudioDevice& device : GetParam().devices) expected.push_back(streams_of(device.id));
    EXPECT_EQ(source.registrations_for_testing(), expected);
    // The source's own record and the audio machine must agree, so neither side holds a listener
    // the other lacks.
    EXPECT_EQ(substitute::audio_listeners().size(), expected.size());
}

// Device 50 has no input stream, two output streams and is running. Both modes must call that
// idle.
INSTANTIATE_TEST_SUITE_P(Cases, NoInputDevice,
                         ::testing::Values(NoInputCase{"no_device_device_only", {}, false},
                                           NoInputCase{"no_device_per_app", {}, true},
                                           NoInputCase{
                                               "running_output_only_device_only", {{50, 0, 2, 1}}, false},
                                           NoInputCase{"running_output_only_per_app", {{50, 0, 2, 1}}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreAudioSourceTest, DeviceOnlyModeReportsTheDevicesOwnRunningValue) {
    AudioMachine machine = substitute::idle_audio_machine();
    machine.devices.push_back({41, 2, 0, 1});  // runs, though no process captures
    machine.processes.push_back(AudioProcess{100, 501, 1, "com.example.recorder"});
    substitute::reset_audio(machine);
    CoreAudioSource& source = start(false);

    // Device 41 alone makes this active, as the idle device does not run. The app list stays empty
    // although process 100 has its capture flag set, because this mode does not look at processes.
    EXPECT_EQ(source.snapshot(), (ActivitySnapshot{{}, true}));

    // The idle device is listened to as well, or its start would go unheard.
    EXPECT_EQ(source.listened_devices_for_testing(),
              (std::unordered_set<AudioObjectID>{IDLE_INPUT_DEVICE, 41}));
    for (const Call& call : calls()) {
        EXPECT_NE(call.selector, kAudioHardwarePropertyProcessObjectList)
            << "device_only mode never lists processes";
    }
}

TEST_F(CoreAudioSourceTest, PerAppModeWithARunningDeviceAndNoCapturingProcessIsInactive) {
    substitute::change_audio([](AudioMachine& m) {
        // The device runs, which would be enough for an active answer in device_only mode; here
        // only a capturing process counts.
        m.devices[0].running = 1;
        m.processes.push_back(AudioProcess{100, 501, 0, "com.example.player"});
    });
    CoreAudioSource& source = start(true);

    EXPECT_EQ(source.snapshot(), (ActivitySnapshot{{}, false}));
}

TEST_F(CoreAudioSourceTest, RefusedDeviceListenerIsStillReadAndRegisteredAtTheNextScan) {
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });
    CoreAudioSource& source = start(false);
    // Armed after open, which registers only on the system object, so the first scan is the one
    // refused.
    substitute::fail_audio_call(AudioCall::add_listener, IDLE_INPUT_DEVICE,
                                kAudioDevicePropertyDeviceIsRunningSomewhere, REFUSED);

    // The running value is read even though nothing listens to it, so a refused listener costs
    // later wake-ups but not the answer of this scan.
    EXPECT_TRUE(source.snapshot().active);
    // A refused listener must not be recorded, since a recorded device is taken as done and would
    // not be tried again.
    EXPECT_TRUE(source.listened_devices_for_testing().empty());
    EXPECT_EQ(source.registrations_for_testing(), system_and({streams_of(IDLE_INPUT_DEVICE)}));

    // The failure strikes once, so this scan registers the listener. The scan after it must find
    // the device recorded and add nothing.
    EXPECT_TRUE(source.snapshot().active);
    source.snapshot();
    const Registration gone{IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere};
    EXPECT_EQ(source.listened_devices_for_testing(), std::unordered_set<AudioObjectID>{IDLE_INPUT_DEVICE});
    EXPECT_EQ(source.registrations_for_testing(), system_and({streams_of(IDLE_INPUT_DEVICE), gone}));
    EXPECT_EQ(listeners_on(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
}

TEST_F(CoreAudioSourceTest, DeviceThatLosesItsInputIsForgottenAndRegisteredOnceWhenItReturns) {
    const Registration gone{IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere};
    CoreAudioSource& source = start(false);
    source.snapshot();
    const Registration streams = streams_of(IDLE_INPUT_DEVICE);
    ASSERT_EQ(source.registrations_for_testing(), system_and({streams, gone}));

    // The device stays in the device list and only its input goes, so this is not the same path as
    // unplugging.
    substitute::change_audio([](AudioMachine& m) { m.devices[0].input_streams = 0; });
    source.snapshot();
    EXPECT_TRUE(source.listened_devices_for_testing().empty());
    // Its streams are still listened to: the input may come back.
    EXPECT_EQ(source.registrations_for_testing(), system_and({streams}));
    // Removed with the audio system too, so listeners never pile up.
    EXPECT_EQ(listeners_on(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);

    substitute::change_audio([](AudioMachine& m) { m.devices[0].input_streams = 1; });
    // The first scan registers the returned device again, the second must leave it at that; the
    // counts of 1 below would show a double.
    source.snapshot();
    source.snapshot();
    EXPECT_EQ(source.listened_devices_for_testing(), std::unordered_set<AudioObjectID>{IDLE_INPUT_DEVICE});
    EXPECT_EQ(source.registrations_for_testing(), system_and({streams, gone}));
    EXPECT_EQ(listeners_on(IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
    // This listener was kept all the while, so the return of the input must not add another.
    EXPECT_EQ(listeners_on(IDLE_INPUT_DEVICE, kAudioDevicePropertyStreams), 1u);
}

// A device can gain its first input stream while the device list stays as
// it is (an interface switched to another mode, an aggregate device
// edited): every device's input streams are listened to, so that the change
// wakes the watcher and its next scan counts the device.
TEST_F(CoreAudioSourceTest, DeviceThatGainsItsFirstInputStreamWakesTheWatcher) {
    for (const bool per_app : {false, true}) {
        SCOPED_TRACE(per_app ? "per_app" : "device_only");
        // Each mode starts from a fresh machine, because the round before left device 50 with an
        // input stream.
        substitute::reset_audio();
        substitute::change_audio([](AudioMachine& m) { m.devices.push_back({50, 0, 2, 1}); });  // it plays
        CoreAudioSource& source = start(per_app);
        EXPECT_EQ(source.snapshot(), (ActivitySnapshot{{}, false}));
        // Empties the channel of wake-ups from the set-up, so that the next one can only come from
        // the change below.
        while (signals_->try_recv().status == RecvStatus::message) {
        }

        // Index 1 is device 50, added behind the idle device. The device list itself does not
        // change, so its listener cannot be what wakes.
        substitute::change_audio([](AudioMachine& m) { m.devices[1].input_streams = 1; });

        // Does not wait: the wake-up must already be there when change_audio returns.
        const Received<Signal> got = signals_->try_recv();
        ASSERT_EQ(got.status, RecvStatus::message);
        EXPECT_EQ(*got.message, Signal::wake);
        // Device 50 was running all along. Once it has an input, device_only mode reports it as
        // active, while per_app mode stays inactive for want of a capturing process.
        EXPECT_EQ(source.snapshot(), (ActivitySnapshot{{}, !per_app}));
        EXPECT_TRUE(source.listened_devices_for_testing().contains(50));
        // Ends the source within the round, so its listeners are gone before the machine is reset
        // for the next mode.
        source_.reset();
        EXPECT_TRUE(substitute::audio_listeners().empty());
    }
}

TEST_F(CoreAudioSourceTest, UnpluggedDeviceIsPrunedAndKeepsItsPlaceForTheOthers) {
    substitute::change_audio([](AudioMachine& m) {
        m.devices.push_back({41, 1, 0, 0});
        m.devices.push_back({42, 1, 0, 0});
    });
    CoreAudioSource& source = start(false);
    source.snapshot();

    // Index 1 is device 41, the middle one of three, so the test sees whether the entries around
    // it keep their order.
    substitute::change_audio([](AudioMachine& m) { m.devices.erase(m.devices.begin() + 1); });
    source.snapshot();

    // Both entries of 41 are gone and the rest have closed up, with 42 still behind the idle
    // device in each group. Appending 42 anew would put its stream entry after the running states.
    EXPECT_EQ(source.registrations_for_testing(),
              system_and({streams_of(IDLE_INPUT_DEVICE),
                          streams_of(42),
                          {IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere},
                          {42, kAudioDevicePropertyDeviceIsRunningSomewhere}}));
    EXPECT_EQ(source.listened_devices_for_testing(),
              (std::unordered_set<AudioObjectID>{IDLE_INPUT_DEVICE, 42}));
    EXPECT_EQ(listeners_on(41, kAudioDevicePropertyStreams), 0u);
}

// In per_app mode a capture on a device that already runs changes nothing a
// device listener hears: the process list and each process object's capture
// state are listened to as well, with the devices' rules.
TEST_F(CoreAudioSourceTest, PerAppModeListensToTheProcessListAndEveryProcessObject) {
    const AudioObjectPropertySelector PIRI = kAudioProcessPropertyIsRunningInput;
    const Registration streams = streams_of(IDLE_INPUT_DEVICE);
    const Registration gone{IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere};
    substitute::change_audio([](AudioMachine& m) {
        m.processes.push_back(AudioProcess{100, 501, 0, std::nullopt});
        m.processes.push_back(AudioProcess{101, 502, 0, std::nullopt});
    });
    CoreAudioSource& source = start(true);
    // Process 101 is refused its listener once, while 100 beside it gets one: a single refusal
    // must not end the pass over the others.
    substitute::fail_audio_call(AudioCall::add_listener, 101, PIRI, REFUSED);
    source.snapshot();
    EXPECT_EQ(source.registrations_for_testing(), system_and({streams, gone, {100, PIRI}}, true));

    // The refused one is registered at the next scan; a process object that
    // leaves loses its listener with the audio system too; a new one gains
    // one, once.
    source.snapshot();
    EXPECT_EQ(source.registrations_for_testing(),
              system_and({streams, gone, {100, PIRI}, {101, PIRI}}, true));
    // Index 0 is process 100, which leaves, and 102 joins at the end, so one scan has both a
    // listener to drop and one to add.
    substitute::change_audio([](AudioMachine& m) {
        m.processes.erase(m.processes.begin());
        m.processes.push_back(AudioProcess{102, 503, 0, std::nullopt});
    });
    source.snapshot();
    source.snapshot();
    EXPECT_EQ(source.registrations_for_testing(),
              system_and({streams, gone, {101, PIRI}, {102, PIRI}}, true));
    EXPECT_EQ(listeners_on(101, PIRI) + listeners_on(102, PIRI), 2u);
    // Three on the system object plus four: the device's streams, its running state, and processes
    // 101 and 102. One more would be a listener left behind for 100.
    EXPECT_EQ(substitute::audio_listeners().size(), SYSTEM_PER_APP.size() + 4);

    // Either change wakes the watcher, and neither would be heard otherwise.
    while (signals_->try_recv().status == RecvStatus::message) {
    }
    // After the removal above index 0 is process 101, the one whose listener was first refused.
    // That it wakes shows that the retry really took effect.
    substitute::change_audio([](AudioMachine& m) { m.processes[0].running_input = 1; });
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::message);
    // Nothing listens to the new process 103 yet, so this wake-up has to come from the process
    // list.
    substitute::change_audio([](AudioMachine& m) {
        m.processes.push_back(AudioProcess{103, 504, 1, std::nullopt});
    });
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::message);
}

TEST_F(CoreAudioSourceTest, DeviceOnlyModeListensToNoProcess) {
    substitute::change_audio([](AudioMachine& m) {
        m.processes.push_back(AudioProcess{100, 501, 1, std::nullopt});
    });
    // Process 100 has its capture flag set and is there to be found, yet neither the process list
    // nor the process itself may gain a listener.
    CoreAudioSource& source = start(false);
    source.snapshot();
    EXPECT_EQ(source.registrations_for_testing(),
              system_and({streams_of(IDLE_INPUT_DEVICE),
                          {IDLE_INPUT_DEVICE, kAudioDevicePropertyDeviceIsRunningSomewhere}}));
}

// How each process object ends up in a per_app snapshot.
struct ProcessCase {
    const char* name;
    // In the system's order, which need not be that of the pids.
    std::vector<AudioProcess> processes;
    // Pairs of pid and name. A pid without an entry has no name to give, and the snapshot then
    // shows an empty one.
    std::vector<std::pair<int, std::string>> names;
    // (call, object, selector) made to fail once.
    std::vector<std::tuple<AudioCall, AudioObjectID, AudioObjectPropertySelector>> failures;
    // Each entry holds the pid, the bundle id or what stands in for it, and the name.
    std::vector<AppInfo> expected;
};

class ProcessScan : public CoreAudioSourceTest, public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(ProcessScan, ListsTheCapturingProcesses) {
    const ProcessCase& c = GetParam();
    substitute::change_audio([&](AudioMachine& m) {
        m.processes = c.processes;
        for (const auto& [pid, name] : c.names) m.names[pid] = name;
    });
    // Armed before the source opens, and each strikes once. A case therefore works only with a
    // call that open itself does not make, or the failure would be used up before the scan.
    for (const auto& [call, object, selector] : c.failures)
        substitute::fail_audio_call(call, object, selector, REFUSED);
    CoreAudioSource& source = start(true);

    const ActivitySnapshot snapshot = source.snapshot();

    // Compared as a list, so the order counts: by pid first, and for equal pids by the next field,
    // as com.example.a comes before com.example.b although its object is second in the system's
    // list.
    EXPECT_EQ(snapshot.apps, c.expected);
    // In this mode active means nothing more than that at least one app is listed.
    EXPECT_EQ(snapshot.active, !c.expected.empty());
}

// The 1 is the capture flag. The pid is signed here but unsigned in the snapshot, so -1 comes out
// as 4294967295 and the process is still listed.
AudioProcess capturing(AudioObjectID id, std::int32_t pid, std::optional<std::string> bundle) {
    return AudioProcess{id, pid, 1, std::move(bundle)};
}

// The id text is set all the same, so a scan that let it through would show com.example.odd where
// the case expects the name.
AudioProcess unconvertible(AudioObjectID id, std::int32_t pid) {
    AudioProcess process = capturing(id, pid, "com.example.odd");
    process.bundle_id_unconvertible = true;
    return process;
}

// The property read succeeds but yields an object of another type, so the scan has to check the
// type before it treats the value as a string.
AudioProcess not_a_string(AudioObjectID id, std::int32_t pid) {
    AudioProcess process = capturing(id, pid, "com.example.odd");
    process.bundle_id_not_a_string = true;
    return process;
}

// Longer than the 256 bytes the scan offers for a name, so the result is expected to be its first
// 256 bytes.
const std::string LONG_NAME(300, 'n');

// A process is left out if its capture flag or its pid cannot be read, and the others are still
// listed. A missing, empty, refused, unconvertible or mistyped bundle id is replaced by the name;
// without a name both fields are empty. The id with a zero byte needs its explicit length of 18
// (13 characters, the zero, 4 more), or the string would already end at the zero before the scan
// saw it. If the process list cannot be read, no app is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessScan,
    ::testing::Values(
        ProcessCase{"bundle_and_name",
                    {capturing(100, 501, "com.example.recorder")},
                    {{501, "Recorder"}},
                    {},
                    {{501, "com.example.recorder", "Recorder"}}},
        ProcessCase{"not_capturing_left_out", {AudioProcess{100, 501, 0, "com.example.player"}}, {}, {}, {}},
        ProcessCase{"capture_unreadable_left_out",
                    {capturing(100, 501, "a")},
                    {},
                    {{AudioCall::get_data, 100, kAudioProcessPropertyIsRunningInput}},
                    {}},
        ProcessCase{"pid_unreadable_left_out",
                    {capturing(100, 501, "a"), capturing(101, 502, "b")},
                    {},
                    {{AudioCall::get_data, 100, kAudioProcessPropertyPID}},
                    {{502, "b", ""}}},
        ProcessCase{"pid_minus_one_read_unsigned",
                    {capturing(100, -1, "com.example.x")},
                    {},
                    {},
                    {{4294967295u, "com.example.x", ""}}},
        ProcessCase{"no_bundle_id_takes_the_name",
                    {capturing(100, 501, std::nullopt)},
                    {{501, "Recorder"}},
                    {},
                    {{501, "Recorder", "Recorder"}}},
        ProcessCase{"empty_bundle_id_takes_the_name",
                    {capturing(100, 501, "")},
                    {{501, "Recorder"}},
                    {},
                    {{501, "Recorder", "Recorder"}}},
        ProcessCase{"unreadable_bundle_id_takes_the_name",
                    {capturing(100, 501, "com.example.recorder")},
                    {{501, "Recorder"}},
                    {{AudioCall::get_data, 100, kAudioProcessPropertyBundleID}},
                    {{501, "Recorder", "Recorder"}}},
        ProcessCase{"unconvertible_bundle_id_takes_the_name",
                    {unconvertible(100, 501)},
                    {{501, "Recorder"}},
                    {},
                    {{501, "Recorder", "Recorder"}}},
        ProcessCase{"bundle_id_not_a_string_takes_the_name",
                    {not_a_string(100, 501)},
                    {{501, "Recorder"}},
                    {},
                    {{501, "Recorder", "Recorder"}}},
        ProcessCase{"bundle_id_ends_at_its_first_zero_byte",
                    {capturing(100, 501, std::string("com.example.a\0tail", 18))},
                    {},
                    {},
                    {{501, "com.example.a", ""}}},
        ProcessCase{
            "neither_bundle_id_nor_name", {capturing(100, 501, std::nullopt)}, {}, {}, {{501, "", ""}}},
        ProcessCase{"name_unreadable",
                    {capturing(100, 501, "com.example.recorder")},
                    {{501, "Recorder"}},
                    {{AudioCall::proc_name, 501, 0}},
                    {{501, "com.example.recorder", ""}}},
        ProcessCase{"invalid_utf8_in_name",
                    {capturing(100, 501, std::nullopt)},
                    {{501, "Rec\xFF\xC3order\xE2\x82"}},
                    {},
                    {{501, "Rec" + FFFD + FFFD + "order" + FFFD, "Rec" + FFFD + FFFD + "order" + FFFD}}},
        ProcessCase{"unicode_bundle_id_and_name",
                    {capturing(100, 501, "com.example.caf\xC3\xA9")},
                    {{501, "Caf\xC3\xA9 \xF0\x9F\x8E\xA4"}},
                    {},
                    {{501, "com.example.caf\xC3\xA9", "Caf\xC3\xA9 \xF0\x9F\x8E\xA4"}}},
        ProcessCase{"name_cut_at_256_bytes",
                    {capturing(100, 501, "a")},
                    {{501, LONG_NAME}},
                    {},
                    {{501, "a", LONG_NAME.substr(0, 256)}}},
        ProcessCase{"ordered_by_pid_whatever_the_system_order",
                    {capturing(100, 900, "c"), capturing(101, 5, "a"), capturing(102, 77, "b")},
                    {},
                    {},
                    {{5, "a", ""}, {77, "b", ""}, {900, "c", ""}}},
        ProcessCase{"one_pid_two_objects_two_entries",
                    {capturing(100, 5, "com.example.b"), capturing(101, 5, "com.example.a")},
                    {{5, "Helper"}},
                    {},
                    {{5, "com.example.a", "Helper"}, {5, "com.example.b", "Helper"}}},
        ProcessCase{
            "process_list_unreadable",
            {capturing(100, 501, "a")},
            {},
            {{AudioCall::get_data_size, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList}},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The calls of one scan, in their order: the device pass, then the process
// pass, with the buffer sizes the reads give.
TEST_F(CoreAudioSourceTest, ScanMakesItsCallsInOrder) {
    // One device with an input and one without, one capturing process and one not, so a single
    // scan takes both branches of each pass.
    substitute::reset_audio(
        AudioMachine{true,
                     {{40, 1, 1, 0}, {50, 0, 2, 1}},
                     {capturing(100, 501, "com.example.recorder"), AudioProcess{101, 502, 0, std::nullopt}},
                     {{501, "Recorder"}}});
    CoreAudioSource& source = start(true);
    // Drops the calls that open made, so the list below starts with the scan.
    substitute::clear_audio_calls();

    source.snapshot();

    using enum AudioCall;
    const AudioObjectID SYS = kAudioObjectSystemObject;
    const AudioObjectPropertyScope GLOB = kAudioObjectPropertyScopeGlobal;
    const AudioObjectPropertyScope INPT = kAudioObjectPropertyScopeInput;
    const AudioObjectPropertySelector GONE = kAudioDevicePropertyDeviceIsRunningSomewhere;
    // Sizes are 4 bytes an id: two devices ask for 8, the one stream of device 40 for 4. Device 50
    // answers a size of zero, so its streams are not read and its running state is not touched.
    // Each listener is added before its value is read, so a change in between is either read or
    // notified. Process 101 does not capture and costs no calls for pid, name or bundle id.
    const std::vector<Call> expected{
        {get_data_size, SYS, kAudioHardwarePropertyDevices, GLOB, 0},
        {get_data, SYS, kAudioHardwarePropertyDevices, GLOB, 8},
        {add_listener, 40, kAudioDevicePropertyStreams, INPT, 0},
        {get_data_size, 40, kAudioDevicePropertyStreams, INPT, 0},
        {get_data, 40, kAudioDevicePropertyStreams, INPT, 4},
        {add_listener, 50, kAudioDevicePropertyStreams, INPT, 0},
        {get_data_size, 50, kAudioDevicePropertyStreams, INPT, 0},
        {add_listener, 40, GONE, GLOB, 0},
        {get_data, 40, GONE, GLOB, 4},
        {get_data_size, SYS, kAudioHardwarePropertyProcessObjectList, GLOB, 0},
        {get_data, SYS, kAudioHardwarePropertyProcessObjectList, GLOB, 8},
        {add_listener, 100, kAudioProcessPropertyIsRunningInput, GLOB, 0},
        {get_data, 100, kAudioProcessPropertyIsRunningInput, GLOB, 4},
        {get_data, 100, kAudioProcessPropertyPID, GLOB, 4},
        {proc_name, 501, 0, 0, 256},
        {get_data, 100, kAudioProcessPropertyBundleID, GLOB, 8},
        {add_listener, 101, kAudioProcessPropertyIsRunningInput, GLOB, 0},
        {get_data, 101, kAudioProcessPropertyIsRunningInput, GLOB, 4},
    };
    EXPECT_EQ(calls(), expected);

    // Every listener the source registers goes to on_property_changed (the
    // restart's to on_service_restarted) with the source's record, in scope
    // global (the input streams': input), element main.
    for (const substitute::AudioListener& l : substitute::audio_listeners()) {
        EXPECT_EQ(l.listener, procedure_for(l.address.mSelector));
        // The client data is how the callback finds whom to wake, so each listener has to carry
        // the same record.
        EXPECT_EQ(l.client_data, source.wake_sender_for_testing());
        EXPECT_EQ(l.address.mScope, l.address.mSelector == kAudioDevicePropertyStreams ? INPT : GLOB);
        EXPECT_EQ(l.address.mElement, kAudioObjectPropertyElementMain);
    }

    // A later scan registers nothing new.
    substitute::clear_audio_calls();
    // Nothing has changed since the first scan, so the devices and processes must be recognised as
    // already listened to.
    source.snapshot();
    for (const Call& call : calls()) EXPECT_NE(call.call, add_listener);
}

struct PollCase {
    bool per_app;
    bool active;
    // None means that the source asks for no polling and relies on its listeners alone.
    std::optional<std::chrono::milliseconds> expected;
};

class PollInterval : public CoreAudioSourceTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollInterval, IsOneSecondOnlyWhilePerAppIsActive) {
    CoreAudioSource& source = start(GetParam().per_app);
    // The snapshot is made by hand with no apps, so the answer can depend only on the mode and the
    // active flag, and no scan is needed.
    EXPECT_EQ(source.poll_interval(ActivitySnapshot{{}, GetParam().active}), GetParam().expected);
}

// All four combinations of mode and state. Without a name function GoogleTest numbers the cases
// from 0.
INSTANTIATE_TEST_SUITE_P(Cases, PollInterval,
                         ::testing::Values(PollCase{true, true, 1s}, PollCase{true, false, std::nullopt},
                                           PollCase{false, true, std::nullopt},
                                           PollCase{false, false, std::nullopt}));

TEST_F(CoreAudioSourceTest, DestructionRemovesEveryRegistrationInOrderIgnoringFailures) {
    substitute::change_audio([](AudioMachine& m) { m.devices.push_back({41, 1, 0, 0}); });
    CoreAudioSource& source = start(true);
    source.snapshot();
    // Fetched while the source still exists, as it cannot be asked after the reset below.
    const WakeSender* record = source.wake_sender_for_testing();
    substitute::clear_audio_calls();
    // This refusal falls in the middle of the removals, so the calls after it show that
    // destruction carries on.
    substitute::fail_audio_call(AudioCall::remove_listener, IDLE_INPUT_DEVICE,
                                kAudioDevicePropertyDeviceIsRunningSomewhere, REFUSED);

    source_.reset();

    const AudioObjectPropertySelector GONE = kAudioDevicePropertyDeviceIsRunningSomewhere;
    const AudioObjectPropertySelector STREAMS = kAudioDevicePropertyStreams;
    const AudioObjectPropertyScope GLOB = kAudioObjectPropertyScopeGlobal;
    const AudioObjectPropertyScope INPT = kAudioObjectPropertyScopeInput;
    // The order of registration: the system object's three, the streams of both devices, then the
    // running states of both. The refused removal is made once and not repeated, and 41 still
    // follows it.
    EXPECT_EQ(calls(), (std::vector<Call>{
                           {AudioCall::remove_listener, 1, kAudioHardwarePropertyDevices, GLOB, 0},
                           {AudioCall::remove_listener, 1, kAudioHardwarePropertyServiceRestarted, GLOB, 0},
                           {AudioCall::remove_listener, 1, kAudioHardwarePropertyProcessObjectList, GLOB, 0},
                           {AudioCall::remove_listener, IDLE_INPUT_DEVICE, STREAMS, INPT, 0},
                           {AudioCall::remove_listener, 41, STREAMS, INPT, 0},
                           {AudioCall::remove_listener, IDLE_INPUT_DEVICE, GONE, GLOB, 0},
                           {AudioCall::remove_listener, 41, GONE, GLOB, 0}}));
    // The audio system finds a listener by its address, procedure and client data together, so a
    // removal has to name the same ones as the registration did.
    for (const substitute::AudioCallRecord& r : substitute::audio_calls()) {
        EXPECT_EQ(r.listener, procedure_for(r.address.mSelector));
        EXPECT_EQ(r.client_data, record);
    }
    // Only the refused removal is left with the audio system.
    EXPECT_EQ(substitute::audio_listeners().size(), 1u);
    EXPECT_EQ(listeners_on(IDLE_INPUT_DEVICE, GONE), 1u);
}

// The audio system delivers notifications through the main run loop, which
// the sidecar never runs, unless the process has set 'rnlp' to NULL before.
TEST_F(CoreAudioSourceTest, OpeningHasNotificationsDeliveredOnTheAudioSystemsOwnThread) {
    start(false).snapshot();

    EXPECT_TRUE(substitute::audio_notifications_on_own_thread());
    // Set once per process: when this open did it, before its first listener.
    const std::vector<Call> made = calls();
    const auto set =
        std::find_if(made.begin(), made.end(), [](const Call& c) { return c.call == AudioCall::set_data; });
    const auto added = std::find_if(made.begin(), made.end(),
                                    [](const Call& c) { return c.call == AudioCall::add_listener; });
    // An earlier test in the same process may already have set it, and then this open makes no
    // such call; the check on the setting itself holds either way.
    if (set != made.end()) {
        // Set before the first listener, so that no listener is registered while notifications
        // would still wait for a run loop that nobody runs.
        EXPECT_LT(set - made.begin(), added - made.begin());
        EXPECT_EQ(*set, (Call{AudioCall::set_data, kAudioObjectSystemObject, kAudioHardwarePropertyRunLoop,
                              kAudioObjectPropertyScopeGlobal, sizeof(CFRunLoopRef)}));
    }
    EXPECT_EQ(
        std::count_if(made.begin(), made.end(), [](const Call& c) { return c.call == AudioCall::set_data; }),
        set == made.end() ? 0 : 1);

    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });
    // Nothing is held back, so the change was delivered without a run loop.
    EXPECT_EQ(substitute::held_audio_notifications(), 0u);
}

// A restarted audio service has forgotten every listener: the source hears
// of the restart, registers everything again at its next scan and so keeps
// hearing of changes.
TEST_F(CoreAudioSourceTest, RestartedServiceIsListenedToAgainAfterTheNextScan) {
    substitute::change_audio([](AudioMachine& m) { m.devices.push_back({41, 1, 0, 0}); });
    CoreAudioSource& source = start(true);
    source.snapshot();
    // The full list before the restart; the scan afterwards has to rebuild the same entries in the
    // same order.
    const auto before = source.registrations_for_testing();
    // Takes the wake-ups waiting so far, so that the next one can only be the restart's.
    while (signals_->try_recv().status == RecvStatus::message) {
    }

    substitute::restart_audio_service();
    const Received<Signal> heard = signals_->try_recv();
    ASSERT_EQ(heard.status, RecvStatus::message) << "the restart woke nobody";
    EXPECT_EQ(*heard.message, Signal::wake);

    // This scan does the registering again. Until it runs the service knows none of the source's
    // listeners, which is why the restart has to wake the watcher.
    EXPECT_FALSE(source.snapshot().active);
    // The source's own list alone would also match if nothing had been registered again, so the
    // machine's count is checked next to it.
    EXPECT_EQ(source.registrations_for_testing(), before);
    EXPECT_EQ(substitute::audio_listeners().size(), before.size()) << "a listener was registered twice";
    for (AudioObjectID device : {IDLE_INPUT_DEVICE, AudioObjectID{41}}) {
        EXPECT_EQ(listeners_on(device, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
    }
    EXPECT_EQ(listeners_on(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), 1u);

    // Index 1 is device 41. A wake-up from it proves that the new listeners work and are not
    // merely counted.
    substitute::change_audio([](AudioMachine& m) { m.devices[1].running = 1; });
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::message);

    // A second restart is handled the same way.
    substitute::restart_audio_service();
    // This needs the restart listener itself to have been registered again by the scan after the
    // first restart.
    source.snapshot();
    EXPECT_EQ(substitute::audio_listeners().size(), before.size());
}

TEST_F(CoreAudioSourceTest, ChangeOfAListenedPropertySendsAWakeUp) {
    start(false).snapshot();

    // The scan has put a listener on this device's running state, and in device_only mode that is
    // what hears the change.
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 1; });

    const Received<Signal> got = signals_->try_recv();
    ASSERT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(*got.message, Signal::wake);
    // One change leaves one signal, with nothing queued behind it.
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::empty);
}

TEST_F(CoreAudioSourceTest, OnPropertyChangedSendsAWakeUpAndReturnsZero) {
    CoreAudioSource& source = start(false);
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             0};

    // Each call wakes, whatever it names; a wake-up is one bit, so each is
    // taken before the next.
    const auto woken = [&] {
        const Received<Signal> got = signals_->try_recv();
        return got.status == RecvStatus::message && *got.message == Signal::wake;
    };
    EXPECT_EQ(on_property_changed(kAudioObjectSystemObject, 1, &address, source.wake_sender_for_testing()),
              0);
    EXPECT_TRUE(woken());
    // An unrelated object, no addresses and a null pointer: the callback must not look at any of
    // them and may use only its client data.
    EXPECT_EQ(on_property_changed(7, 0, nullptr, source.wake_sender_for_testing()), 0);
    EXPECT_TRUE(woken());
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::empty);
}

// A listener the audio system still holds after its source has gone (here
// one left behind when the device lost its input) may still fire: it must
// reach nothing of the old watcher, and at most wake a newer one.
TEST_F(CoreAudioSourceTest, LateNotificationAfterTheSourceIsGoneIsHarmless) {
    start(false).snapshot();
    // Kept on purpose past the end of the source: the record must stay valid memory, because the
    // audio system may still pass it to the callback.
    WakeSender* old_record = source_->wake_sender_for_testing();
    source_.reset();
    EXPECT_TRUE(substitute::audio_listeners().empty());
    // The sender went with the source, so the receiver sees the end of the channel and not merely
    // an empty one.
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::disconnected);

    // A notification the audio system had already begun to deliver when the
    // listener was removed still finds a valid record, which sends nothing.
    const AudioObjectPropertyAddress address = property_address(kAudioDevicePropertyDeviceIsRunningSomewhere);
    // The callback still returns 0, and the channel stays disconnected: the record no longer leads
    // to the old sender.
    EXPECT_EQ(on_property_changed(IDLE_INPUT_DEVICE, 1, &address, old_record), 0);
    EXPECT_EQ(signals_->try_recv().status, RecvStatus::disconnected);

    // A newer watcher may have taken the record over: one extra wake-up.
    ASSERT_EQ(start(false).wake_sender_for_testing(), old_record);
    // The same pointer now belongs to the new source, so the late call counts as a wake-up for it.
    // That costs one needless scan and gives no wrong answer, since a scan reads the state afresh.
    EXPECT_EQ(on_property_changed(IDLE_INPUT_DEVICE, 1, &address, old_record), 0);
    const Received<Signal> got = signals_->try_recv();
    ASSERT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(*got.message, Signal::wake);
}

}  // namespace
}  // namespace sidecar
