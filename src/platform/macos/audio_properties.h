// Reading CoreAudio object properties: the "ask the size, then the data"
// pattern written once, and the two fixed-size reads (a 32-bit scalar, a
// string reference).
//
// Every address uses element main and no qualifier. A failed call gives no
// answer (an empty list, none, a null reference) and is never reported
// further. Stateless; callable from any thread.
#pragma once

#include <optional>
#include <vector>

#include "platform/macos/cf_ref.h"
#include "platform/macos/four_char_codes.h"
#include "platform/macos/platform.h"

namespace sidecar {

constexpr AudioObjectPropertyAddress property_address(
    AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// The ids that the property lists, in the order given; none when any call
// fails (an empty list is not a failure).
std::optional<std::vector<AudioObjectID>> try_read_id_list(AudioObjectID object,
                                                           AudioObjectPropertySelector selector,
                                                           AudioObjectPropertyScope scope);

// As try_read_id_list, with a failure read as an empty list.
std::vector<AudioObjectID> read_id_list(AudioObjectID object, AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope);

// A 32-bit value read into a zeroed 4-byte buffer (global scope); none on a
// non-zero status.
std::optional<UInt32> read_uint32(AudioObjectID object, AudioObjectPropertySelector selector);

// A string reference the system hands over for the caller to release (global
// scope), read into a zeroed 8-byte reference; null on a non-zero status or
// when the system gives none.
CFRef<CFStringRef> read_string(AudioObjectID object, AudioObjectPropertySelector selector);

}  // namespace sidecar
