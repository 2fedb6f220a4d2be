// The scenario file of sidecar-sim: the machine that the substitute audio
// and window services start with. docs/simulator.md describes the format.
//
// read_scenario only reads; install_scenario puts the result in place, and
// must run before anything else uses the substitute (no listener is
// notified).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/substitute/audio_model.h"
#include "platform/substitute/window_model.h"
#include "sim/located_json.h"
#include "sim/machine_parts.h"
#include "support/expected.h"

namespace sidecar::sim {

struct Scenario {
    substitute::AudioMachine audio;
    substitute::WindowModel windows;
    std::vector<Failure> audio_failures;  // in the file's order
    // What proc_pidpath gives, and the bundles on the file system.
    std::map<int, std::string> executables;
    std::map<std::string, std::optional<std::string>> bundles;
};

Expected<Scenario, SimError> read_scenario(std::string_view text);

void install_scenario(const Scenario& scenario);

}  // namespace sidecar::sim
