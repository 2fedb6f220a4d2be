// The property reads and the mode probe against the in-memory audio machine:
// the calls each makes and what a failure at each step gives.
#include "platform/macos/audio_properties.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/audio_fixture.h"
#include "platform/mic_activity_mode.h"

namespace sidecar {
namespace {

using substitute::AudioCall;
using substitute::AudioMachine;
using substitute::AudioProcess;

// The status a failed call gives in these tests. Nothing here compares its value; it only has to
// be nonzero, because an OSStatus of zero means success.
constexpr OSStatus REFUSED = -50;
// read_uint32 and read_string take no scope argument, so the tests compare the scope they pass on
// their own with this one.
constexpr AudioObjectPropertyScope GLOB = kAudioObjectPropertyScopeGlobal;

class AudioProperties : public AudioMachineTest {};

TEST_F(AudioProperties, IdListAsksTheSizeThenTheDataForThatManyIds) {
    // The ids are not in numerical order, so a read that sorted them would fail the comparison
    // below.
    substitute::reset_audio(AudioMachine{true, {{42, 1, 0, 0}, {7, 1, 0, 0}, {19, 0, 1, 0}}, {}, {}});

    EXPECT_EQ(read_id_list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, GLOB),
              (std::vector<AudioObjectID>{42, 7, 19}));
    // The size query carries no buffer, hence 0; the data read then asks for 12 bytes, three ids
    // of 4 bytes each. The whole sequence is compared, so an additional call fails the test as
    // well.
    EXPECT_EQ(calls(),
              (std::vector<Call>{{AudioCall::get_data_size, 1, kAudioHardwarePropertyDevices, GLOB, 0},
                                 {AudioCall::get_data, 1, kAudioHardwarePropertyDevices, GLOB, 12}}));
}

TEST_F(AudioProperties, IdListReadsInTheScopeGiven) {
    // Two input streams and three output streams: the counts differ, so a read that ignored its
    // scope would give the wrong one.
    substitute::reset_audio(AudioMachine{true, {{42, 2, 3, 0}}, {}, {}});

    EXPECT_EQ(read_id_list(42, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), 2u);
    EXPECT_EQ(read_id_list(42, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).size(), 3u);
}

// Each way a list read can fail gives the empty list, and the data is not
// asked for when there is nothing to read.
struct IdListFailure {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    bool empty_list;                   // the machine has no devices
    std::optional<AudioCall> failing;  // made to fail once
    // Only the kinds of call, in order. A case whose list lacks get_data proves that the read
    // stopped after the size.
    std::vector<AudioCall> expected_calls;
};

class IdListFails : public AudioMachineTest, public ::testing::WithParamInterface<IdListFailure> {};

TEST_P(IdListFails, GivesTheEmptyList) {
    const IdListFailure& c = GetParam();
    // The idle machine has to hold at least one device, or data_refused would stop at a size of
    // zero and never reach the call it makes fail.
    AudioMachine machine = substitute::idle_audio_machine();
    if (c.empty_list) machine.devices.clear();
    substitute::reset_audio(machine);
    // Armed for the very object and selector that the read below names. In size_zero nothing is
    // armed: the size call succeeds and answers zero bytes.
    if (c.failing) substitute::fail_audio_call(*c.failing, 1, kAudioHardwarePropertyDevices, REFUSED);

    // A refused read and a machine without devices look the same to the caller, so only the
    // recorded calls tell the cases apart.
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
    // A value other than 0 and 1 shows that the number itself comes back and not a yes or no.
    substitute::change_audio([](AudioMachine& m) { m.devices[0].running = 3; });
    const AudioObjectID device = substitute::IDLE_INPUT_DEVICE;

    EXPECT_EQ(read_uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere), std::optional<UInt32>(3));
    // Armed after the first read, so the same property of the same device answers once and is
    // refused the second time.
    substitute::fail_audio_call(AudioCall::get_data, device, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                REFUSED);
    EXPECT_EQ(read_uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere), std::nullopt);

    const std::vector<Call> made = calls();
    // Two reads make two calls: a scalar has a known size, so no size query comes first. This
    // stops the test before made[0] is used on an empty list.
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
        // The reference owns the string until the block ends; the live count going from 1 to 0
        // shows that exactly one reference was handed over and given back.
        const CFRef<CFStringRef> string = read_string(100, kAudioProcessPropertyBundleID);
        EXPECT_TRUE(string);
        EXPECT_EQ(substitute::live_objects(), 1u);
    }
    EXPECT_EQ(substitute::live_objects(), 0u);
    EXPECT_FALSE(read_string(101, kAudioProcessPropertyBundleID));
    // Process 100 gave a string above, so only the refusal can make this second read null.
    substitute::fail_audio_call(AudioCall::get_data, 100, kAudioProcessPropertyBundleID, REFUSED);
    EXPECT_FALSE(read_string(100, kAudioProcessPropertyBundleID));
    // The buffer holds a CFStringRef, a pointer of 8 bytes, and not the characters of the string.
    EXPECT_EQ(calls().front(), (Call{AudioCall::get_data, 100, kAudioProcessPropertyBundleID, GLOB, 8}));
}

// A call the probe is made to fail.
struct Refusal {
    AudioCall call;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
};

struct ModeCase {
    const char* name;
    bool has_process_list;
    std::vector<AudioProcess> processes;
    // None lets each call answer. Otherwise the test adds REFUSED as the status and arms this one
    // call.
    std::optional<Refusal> refused;
    MicActivityMode expected;
    // The complete sequence expected, so a case also proves that the probe asks nothing more once
    // its answer is settled.
    std::vector<Call> calls;

    // GoogleTest finds this by argument lookup; without it a failing case would be printed as the
    // raw bytes of the struct.
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class MicActivityModeProbe : public AudioMachineTest, public ::testing::WithParamInterface<ModeCase> {};

// per_app only where the system lists its process objects and they say
// whether they capture: a list whose objects lack 'piri' would leave every
// process skipped and the microphone idle forever, whoever records.
TEST_P(MicActivityModeProbe, CountsPerAppOnlyWhereProcessObjectsAnswerWhetherTheyCapture) {
    const ModeCase& c = GetParam();
    AudioMachine machine = substitute::idle_audio_machine();
    machine.has_process_list = c.has_process_list;
    machine.processes = c.processes;
    substitute::reset_audio(machine);
    if (c.refused) substitute::fail_audio_call(c.refused->call, c.refused->object, c.refused->selector, REFUSED);

    EXPECT_EQ(detect_mic_activity_mode(), c.expected);
    EXPECT_EQ(calls(), c.calls);
    // The expected calls are written without an element, so it is checked here on the raw records.
    for (const substitute::AudioCallRecord& call : substitute::audio_calls()) {
        EXPECT_EQ(call.address.mElement, kAudioObjectPropertyElementMain);
    }
}

constexpr AudioObjectPropertySelector PRS = kAudioHardwarePropertyProcessObjectList;
constexpr AudioObjectPropertySelector PIRI = kAudioProcessPropertyIsRunningInput;
const Call HAS_LIST{AudioCall::has_property, 1, PRS, GLOB, 0};
const Call LIST_SIZE{AudioCall::get_data_size, 1, PRS, GLOB, 0};
// Two process ids of 4 bytes each make 8.
const Call LIST_OF_TWO{AudioCall::get_data, 1, PRS, GLOB, 8};
// Only the first process object is asked, as the expected lists hold no such call for 101: one
// object's answer stands for them all.
const Call FIRST_HAS_PIRI{AudioCall::has_property, 100, PIRI, GLOB, 0};
// The first process is not capturing, yet the mode is per_app: the probe asks whether the property
// exists, not what it holds.
const std::vector<AudioProcess> TWO_PROCESSES{{100, 500, 0, {}}, {101, 501, 1, {}}};
const std::vector<AudioProcess> TWO_WITHOUT_PIRI{{100, 500, 0, {}, false, false, true},
                                                 {101, 501, 1, {}, false, false, true}};

// An empty process list still gives per_app, since there is no object that could lack the
// property. Each refused step gives device_only, and its call is the last one made.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicActivityModeProbe,
    ::testing::Values(
        ModeCase{"list_missing", false, {}, std::nullopt, MicActivityMode::device_only, {HAS_LIST}},
        ModeCase{"list_empty", true, {}, std::nullopt, MicActivityMode::per_app, {HAS_LIST, LIST_SIZE}},
        ModeCase{"processes_answer", true, TWO_PROCESSES, std::nullopt, MicActivityMode::per_app,
                 {HAS_LIST, LIST_SIZE, LIST_OF_TWO, FIRST_HAS_PIRI}},
        ModeCase{"processes_lack_piri", true, TWO_WITHOUT_PIRI, std::nullopt, MicActivityMode::device_only,
                 {HAS_LIST, LIST_SIZE, LIST_OF_TWO, FIRST_HAS_PIRI}},
        ModeCase{"probe_fails", true, TWO_PROCESSES, Refusal{AudioCall::has_property, 1, PRS},
                 MicActivityMode::device_only, {HAS_LIST}},
        ModeCase{"list_size_fails", true, TWO_PROCESSES, Refusal{AudioCall::get_data_size, 1, PRS},
                 MicActivityMode::device_only, {HAS_LIST, LIST_SIZE}},
        ModeCase{"list_read_fails", true, TWO_PROCESSES, Refusal{AudioCall::get_data, 1, PRS},
                 MicActivityMode::device_only, {HAS_LIST, LIST_SIZE, LIST_OF_TWO}},
        ModeCase{"piri_probe_fails", true, TWO_PROCESSES, Refusal{AudioCall::has_property, 100, PIRI},
                 MicActivityMode::device_only, {HAS_LIST, LIST_SIZE, LIST_OF_TWO, FIRST_HAS_PIRI}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicActivityModeName, IsTheWireText) {
    // The literals pin the spelling, so renaming an enumerator cannot change the text unnoticed.
    EXPECT_EQ(mic_activity_mode_name(MicActivityMode::per_app), "per_app");
    EXPECT_EQ(mic_activity_mode_name(MicActivityMode::device_only), "device_only");
}

}  // namespace
}  // namespace sidecar
