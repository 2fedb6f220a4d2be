// A fixture for tests against the in-memory audio machine: each test starts
// from the idle machine with no listener, failure rule or logged call, and
// ends with no CoreFoundation object leaked or released twice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cf_object_check.h"
#include "platform/macos/four_char_codes.h"
#include "platform/substitute/audio_model.h"

namespace sidecar {

// 'gone' for 0x676F6E65, for failure messages.
inline std::string four_char_text(std::uint32_t code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text + "'";
}

// One logged call, reduced to what order tests compare.
struct Call {
    substitute::AudioCall call;
    AudioObjectID object;                  // the pid for proc_name
    AudioObjectPropertySelector selector;  // 0 for proc_name
    AudioObjectPropertyScope scope;        // 0 for proc_name
    std::uint32_t size_in;                 // the buffer size given to get_data and proc_name
    friend bool operator==(const Call&, const Call&) = default;
};

inline void PrintTo(const Call& c, std::ostream* os) {
    static const char* const NAMES[] = {"has_property",    "get_data_size", "get_data", "add_listener",
                                        "remove_listener", "proc_name",     "set_data"};
    *os << NAMES[static_cast<int>(c.call)] << "(" << c.object;
    if (c.call != substitute::AudioCall::proc_name)
        *os << ", " << four_char_text(c.selector) << ", " << four_char_text(c.scope);
    if (c.size_in != 0) *os << ", size " << c.size_in;
    *os << ")";
}

class AudioMachineTest : public CFObjectCheck {
protected:
    void SetUp() override { substitute::reset_audio(); }
    void TearDown() override {
        substitute::reset_audio();
        CFObjectCheck::TearDown();
    }

    static std::vector<Call> calls() {
        std::vector<Call> result;
        for (const substitute::AudioCallRecord& r : substitute::audio_calls()) {
            result.push_back({r.call, r.object, r.address.mSelector, r.address.mScope, r.size_in});
        }
        return result;
    }
};

}  // namespace sidecar
