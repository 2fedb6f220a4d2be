// Our stand-in for CoreAudio's object-property functions, for builds without
// the macOS SDK: the same names and signatures, served over the in-memory
// machine of audio_model.h. Checked against AudioHardware.h and
// AudioHardwareBase.h of the SDKs for macOS 12 to 14.2: the function
// signatures are those of 10.4 on (AudioObjectSetPropertyData included), the
// listener procedure's form the same, kAudioObjectSystemObject an int.
#pragma once

#include <cstdint>

#include "platform/substitute/core_foundation.h"

extern "C" {

typedef std::int32_t OSStatus;
typedef std::uint32_t UInt32;
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID object, UInt32 address_count,
                                                    const AudioObjectPropertyAddress* addresses,
                                                    void* client_data);

// An int, as the SDK has it.
enum : int { kAudioObjectSystemObject = 1 };

// The selectors, scopes and element the sidecar and its tests use, declared
// here as the SDK's headers declare them, so that the stand-in depends on
// nothing of the code it stands under. Their four characters are in the
// comments: the values are written as numbers, since multi-character
// literals draw warnings outside the system's headers.
enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyDevices = 0x64657623,                 // 'dev#'
    kAudioHardwarePropertyProcessObjectList = 0x70727323,       // 'prs#'
    kAudioHardwarePropertyRunLoop = 0x726E6C70,                 // 'rnlp'
    kAudioHardwarePropertyServiceRestarted = 0x73727374,        // 'srst'
    kAudioDevicePropertyStreams = 0x73746D23,                   // 'stm#'
    kAudioDevicePropertyDeviceIsRunningSomewhere = 0x676F6E65,  // 'gone'
    kAudioProcessPropertyPID = 0x70706964,                      // 'ppid'
    kAudioProcessPropertyBundleID = 0x70626964,                 // 'pbid'
    kAudioProcessPropertyIsRunningInput = 0x70697269,           // 'piri'
};
enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,   // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,  // 'outp'
};
enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                                    void* out_data);
// Only the system object's 'rnlp' (the run loop that notifications are
// delivered on, a CFRunLoopRef) can be set.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                    const void* data);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data);

}  // extern "C"
