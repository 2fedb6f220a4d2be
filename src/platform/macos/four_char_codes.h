// The CoreAudio property selectors, scopes and element that the sidecar
// uses, by value.
//
// They are defined here rather than taken from the SDK's headers because
// not every SDK from macOS 12 on names them all (the process-object
// properties are newer than the oldest SDK we build with), and the SDK
// moves some ('rnlp' now sits in AudioHardwareDeprecated.h); the values are
// the system's own and never change. Where each first appears is noted
// beside it. Inside namespace sidecar these names
// are found before the SDK's global ones of the same spelling, so every
// platform file reads them from here. kAudioObjectSystemObject comes from
// the platform header.
#pragma once

#include "platform/macos/platform.h"

namespace sidecar {

// The 32-bit value of a four-character code: the first character in the
// most significant byte, as the system's multi-character constants have it.
constexpr UInt32 four_char_code(const char (&code)[5]) {
    return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

// System object: its process objects (present only where the system can
// trace audio to processes; first in the macOS 14.2 SDK, with the process
// objects themselves) and its devices (in every SDK, Mac OS X 10.4 on).
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = four_char_code("prs#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = four_char_code("dev#");
// System object: the run loop its notifications are delivered through (a
// CFRunLoopRef; NULL: a thread of the audio system's own; in every SDK,
// 10.4 on, in AudioHardwareDeprecated.h in the newer ones), and the
// notification that the audio service has restarted (AudioHardware.h of
// every SDK from macOS 12 on, and earlier ones).
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyRunLoop = four_char_code("rnlp");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyServiceRestarted = four_char_code("srst");

// Device: its streams (asked in the input scope) and whether it runs for
// any client anywhere (both in every SDK, 10.4 on).
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = four_char_code("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere =
    four_char_code("gone");

// Process object: whether it captures audio, its pid, its bundle identifier
// (all first in the macOS 14.2 SDK).
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = four_char_code("piri");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = four_char_code("ppid");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = four_char_code("pbid");

// Scopes: in every SDK, 10.4 on.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_char_code("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_char_code("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_char_code("outp");

// First in the macOS 12.0 SDK, under this name (before: ...ElementMaster).
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// The system's values, spelt out.
static_assert(kAudioHardwarePropertyProcessObjectList == 0x70727323);
static_assert(kAudioHardwarePropertyDevices == 0x64657623);
static_assert(kAudioHardwarePropertyRunLoop == 0x726E6C70);
static_assert(kAudioHardwarePropertyServiceRestarted == 0x73727374);
static_assert(kAudioDevicePropertyStreams == 0x73746D23);
static_assert(kAudioDevicePropertyDeviceIsRunningSomewhere == 0x676F6E65);
static_assert(kAudioProcessPropertyIsRunningInput == 0x70697269);
static_assert(kAudioProcessPropertyPID == 0x70706964);
static_assert(kAudioProcessPropertyBundleID == 0x70626964);
static_assert(kAudioObjectPropertyScopeGlobal == 0x676C6F62);
static_assert(kAudioObjectPropertyScopeInput == 0x696E7074);
static_assert(kAudioObjectPropertyScopeOutput == 0x6F757470);

}  // namespace sidecar
