// Carrying out the control commands of sidecar-sim: one JSON value per
// line, each a change of the simulated machine, a failure to inject or
// clear, a notification to fire, a restart of the audio service, or a sync
// whose acknowledgement goes to standard error (command_reader.h reads
// them).
// docs/simulator.md describes them.
//
// A line holds one command object, or an array of edit commands that are
// made as one change: all of them or, when one fails, none. An audio edit
// goes through change_audio, so the substitute calls the listeners of every
// property whose value it changed, from a thread of its own, and returns
// once they have run.
//
// A Simulation is used by one thread at a time: the control thread, once
// install_scenario has run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/substitute/window_model.h"
#include "sim/located_json.h"

namespace sidecar::sim {

class Simulation {
public:
    // windows: the window model the scenario installed.
    // executables and bundles: the tables of proc_pidpath and CFBundleCreate
    // that it installed.
    explicit Simulation(substitute::WindowModel windows, std::map<int, std::string> executables = {},
                        std::map<std::string, std::optional<std::string>> bundles = {})
        : windows_(std::move(windows)), executables_(std::move(executables)), bundles_(std::move(bundles)) {}

    // Reads one line and carries it out; on failure nothing has changed and
    // the error's offset is in line.
    std::optional<SimError> run_command_line(std::string_view line);

private:
    substitute::WindowModel windows_;
    std::map<int, std::string> executables_;
    std::map<std::string, std::optional<std::string>> bundles_;
};

}  // namespace sidecar::sim
