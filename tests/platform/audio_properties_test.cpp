// The property reads and the mode probe against the in-memory audio machine:
// the calls each makes and what a failure at each step gives.
#include "platform/macos/audio_properties.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/audio_fixture.h"
#include "platform/mic_activity_mode.h"

namespace sidecar {
namespace {

using substitute::AudioCall;
using substitute::AudioMachine;
using substitute::AudioProcess;

constexpr OSStatus REFUSED = -50;
constexpr AudioObjectPropertyScope GLOB = kAudioObjectPropertyScopeGlobal;

class AudioProperties : public AudioMachineTest {};

TEST_F(AudioProperties, IdListAsksTheSizeThenTheDataForThatManyIds) {
    substitute::reset_audio(AudioMachine{true, {{42, 1, 0, 0}, {7, 1, 0, 0}, {19, 0, 1, 0}}, {}, {}});

    EXPECT_EQ(read_id_list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, GLOB),
              (std::vector<AudioObjectID>{42, 7, 19}));
    EXPECT_EQ(calls(),
              (std::vector<Call>{{AudioCall::get_data_size, 1, kAudioHardwarePropertyDevices, GLOB, 0},
                                 {AudioCall::get_data, 1, kAudioHardwarePropertyDevices, GLOB, 12}}));
}

TEST_F(AudioProperties, IdListReadsInTheScopeGiven) {
    substitute::reset_audio(AudioMachine{true, {{42, 2, 3, 0}}, {}, {}});

    EXPECT_EQ(read_id_list(42, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), 2u);
    EXPECT_EQ(read_id_list(42, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).size(), 3u);
}

// Each way a list read can fail gives the empty list, and the data is not
// asked for when there is nothing to read.
struct IdListFailure {
    const char* name;
    bool empty_list;                   // the machine has no devices
    std::optional<AudioCall> failing;  // made to fail once
    std::vector<AudioCall> expected_calls;
};

class IdListFails : public AudioMachineTest, public ::testing::WithParamInterface<IdListFailure> {};

TEST_P(IdListFails, GivesTheEmptyList) {
    const IdListFailure& c = GetParam();
    AudioMachine machine = substitute::idle_audio_machine();
    if (c.empty_list) machine.devices.clear();
    substitute::reset_audio(machine);
    if (c.failing) substitute::fail_audio_call(*c.failing, 1, kAudioHardwarePropertyDevices, REFUSED);

    EXPECT_TRUE(read_id_list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, GLOB).empty());

    std::vector<AudioCall> made;
    for (const Call& call : calls()) made.push_back(call.call);
    EXPECT_EQ(made, c.expected_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdListFails,
    ::testing::Values(
        IdListFailure{"size_refused", false, AudioCall::get_data_size, {AudioCall::get_data_size}},
        IdListFailure{"size_zero", true, std::nullopt, {AudioCall::get_data_size}},
        IdListFailure{
            "data_refused", false, AudioCall::get_data, {AudioCall::get_data_size, AudioCall::get_data}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioProperties, ScalarIsReadIntoFourBytesAndIsNoneWhenRefused) {
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 3; });
    const AudioObjectID device = substitute::IDLE_INPUT_DEVICE;

    EXPECT_EQ(read_uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere), std::optional<UInt32>(3));
    substitute::fail_audio_call(AudioCall::get_data, device, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                REFUSED);
    EXPECT_EQ(read_uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere), std::nullopt);

    const std::vector<Call> made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0],
              (Call{AudioCall::get_data, device, kAudioDevicePropertyDeviceIsRunningSomewhere, GLOB, 4}));
}

TEST_F(AudioProperties, StringIsOwnedByTheCallerAndNullWhenThereIsNone) {
    substitute::change_audio([](AudioMachine& m) {
        m.processes.push_back(AudioProcess{100, 501, 1, "com.example.recorder"});
        m.processes.push_back(AudioProcess{101, 502, 1, std::nullopt});
    });

    {
        const CFRef<CFStringRef> string = read_string(100, kAudioProcessPropertyBundleID);
        EXPECT_TRUE(string);
        EXPECT_EQ(substitute::live_objects(), 1u);
    }
    EXPECT_EQ(substitute::live_objects(), 0u);
    EXPECT_FALSE(read_string(101, kAudioProcessPropertyBundleID));
    substitute::fail_audio_call(AudioCall::get_data, 100, kAudioProcessPropertyBundleID, REFUSED);
    EXPECT_FALSE(read_string(100, kAudioProcessPropertyBundleID));
    EXPECT_EQ(calls().front(), (Call{AudioCall::get_data, 100, kAudioProcessPropertyBundleID, GLOB, 8}));
}

struct ModeCase {
    const char* name;
    bool has_process_list;
    bool refused;
    MicActivityMode expected;
};

class MicActivityModeProbe : public AudioMachineTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MicActivityModeProbe, AsksOnceForTheProcessObjectList) {
    const ModeCase& c = GetParam();
    AudioMachine machine = substitute::idle_audio_machine();
    machine.has_process_list = c.has_process_list;
    substitute::reset_audio(machine);
    if (c.refused) {
        substitute::fail_audio_call(AudioCall::has_property, 1, kAudioHardwarePropertyProcessObjectList,
                                    REFUSED);
    }

    EXPECT_EQ(detect_mic_activity_mode(), c.expected);
    EXPECT_EQ(calls(),
              (std::vector<Call>{{AudioCall::has_property, 1, kAudioHardwarePropertyProcessObjectList,
                                  kAudioObjectPropertyScopeGlobal, 0}}));
    EXPECT_EQ(substitute::audio_calls().front().address.mElement, kAudioObjectPropertyElementMain);
}

INSTANTIATE_TEST_SUITE_P(Cases, MicActivityModeProbe,
                         ::testing::Values(ModeCase{"list_offered", true, false, MicActivityMode::per_app},
                                           ModeCase{"list_missing", false, false,
                                                    MicActivityMode::device_only},
                                           ModeCase{"probe_fails", true, true, MicActivityMode::device_only}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MicActivityModeName, IsTheWireText) {
    EXPECT_EQ(mic_activity_mode_name(MicActivityMode::per_app), "per_app");
    EXPECT_EQ(mic_activity_mode_name(MicActivityMode::device_only), "device_only");
}

}  // namespace
}  // namespace sidecar
