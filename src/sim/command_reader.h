// Reading one control command of sidecar-sim into a Command: which op, and
// the keys it was given, checked for their kind and range. Whether the ids
// and indexes it names exist is for the one who carries it out
// (command.h), against the machine as it is then. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/field_reader.h"
#include "sim/machine_parts.h"

namespace sidecar::sim {

enum class Op {
    add_device,
    update_device,
    remove_device,
    add_process,
    update_process,
    remove_process,
    set_name,
    set_mode,
    add_window,
    update_window,
    remove_window,
    set_responsible,
    set_executable,
    set_bundle,
    remove_bundle,
    fail,
    clear_failures,
    notify,
    sync,
    restart_service,
};

// The ops that change the machine, and may so be part of a list of
// changes made at once.
bool is_audio_edit(Op op);
bool is_window_edit(Op op);

// One command as read: its op and the keys that op takes; the fields of
// other ops keep their defaults.
struct Command {
    Op op = Op::notify;
    std::string_view name;
    std::size_t offset = 0;
    DeviceFields device;
    ProcessFields process;
    AudioObjectID id = 0;  // remove_device, remove_process
    std::size_t id_offset = 0;
    std::int32_t pid = 0;                     // set_name, set_responsible
    std::optional<std::string> bytes;         // set_name: none removes the name
    std::optional<std::int32_t> responsible;  // set_responsible: none removes the entry
    std::optional<std::string> path;          // set_executable (none removes it), set_bundle, remove_bundle
    std::optional<std::string> bundle_id;     // set_bundle: none for a bundle without one
    bool has_process_list = true;             // set_mode
    WindowFields window;
    std::size_t index = 0;  // update_window, remove_window; add_window's "at"
    std::size_t index_offset = 0;
    Failure failure;
    AudioObjectID object = 0;  // notify
    AudioObjectPropertySelector selector = 0;
    std::string token;  // sync
};

// Reads one command object; failures go to reading, and the command is
// then not to be carried out.
Command read_command(Reading& reading, const LocatedValue& value);

}  // namespace sidecar::sim
