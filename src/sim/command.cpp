#include "sim/command.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/substitute/audio_model.h"
#include "platform/substitute/core_foundation.h"
#include "protocol/json_writer.h"
#include "sim/command_reader.h"
#include "sim/control_channel.h"
#include "sim/field_reader.h"
#include "sim/machine_parts.h"

namespace sidecar::sim {

namespace {

using substitute::AudioMachine;
using substitute::WindowModel;

template <class Entry>
typename std::vector<Entry>::iterator find_by_id(std::vector<Entry>& entries, AudioObjectID id) {
    return std::find_if(entries.begin(), entries.end(), [id](const Entry& entry) { return entry.id == id; });
}

// On standard error, after the messages of every earlier line, so that a
// host reading it knows that they have all been carried out.
void acknowledge_sync(const std::string& token) {
    std::string text = "sync ";
    write_json_string(text, token);
    report(text);
}

SimError no_such(std::size_t offset, std::string_view kind, AudioObjectID id) {
    return SimError{offset, "there is no " + std::string(kind) + " with the id " + std::to_string(id)};
}

std::optional<SimError> edit_audio(const Command& command, AudioMachine& machine) {
    switch (command.op) {
        case Op::add_device: {
            if (auto conflict = id_conflict(machine, *command.device.id)) {
                return SimError{command.device.id_offset, *conflict};
            }
            substitute::AudioDevice device;
            apply_device_fields(command.device, device);
            machine.devices.push_back(device);
            return std::nullopt;
        }
        case Op::update_device: {
            auto device = find_by_id(machine.devices, *command.device.id);
            if (device == machine.devices.end())
                return no_such(command.device.id_offset, "device", *command.device.id);
            apply_device_fields(command.device, *device);
            return std::nullopt;
        }
        case Op::remove_device: {
            auto device = find_by_id(machine.devices, command.id);
            if (device == machine.devices.end()) return no_such(command.id_offset, "device", command.id);
            machine.devices.erase(device);
            return std::nullopt;
        }
        case Op::add_process: {
            if (auto conflict = id_conflict(machine, *command.process.id)) {
                return SimError{command.process.id_offset, *conflict};
            }
            substitute::AudioProcess process;
            apply_process_fields(command.process, process);
            machine.processes.push_back(std::move(process));
            return std::nullopt;
        }
        case Op::update_process: {
            auto process = find_by_id(machine.processes, *command.process.id);
            if (process == machine.processes.end()) {
                return no_such(command.process.id_offset, "process object", *command.process.id);
            }
            apply_process_fields(command.process, *process);
            return std::nullopt;
        }
        case Op::remove_process: {
            auto process = find_by_id(machine.processes, command.id);
            if (process == machine.processes.end())
                return no_such(command.id_offset, "process object", command.id);
            machine.processes.erase(process);
            return std::nullopt;
        }
        case Op::set_name:
            if (command.bytes) {
                machine.names[command.pid] = *command.bytes;
            } else {
                machine.names.erase(command.pid);
            }
            return std::nullopt;
        case Op::set_mode:
            machine.has_process_list = command.has_process_list;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<SimError> edit_windows(const Command& command, WindowModel& model) {
    const std::size_t count = model.windows.size();
    // "<key>" is N, but the window list ...: key is "at", counted in gaps
    // (0 to count), or "index", counted in windows (0 to count - 1).
    const auto out_of_range = [&](std::string_view key, std::size_t positions) {
        std::string text =
            "\"" + std::string(key) + "\" is " + std::to_string(command.index) + ", but the window list ";
        if (positions == 0) return SimError{command.index_offset, text + "is empty"};
        text += "has " + std::to_string(count) + (count == 1 ? " window" : " windows");
        return SimError{command.index_offset,
                        text + "; it must be from 0 to " + std::to_string(positions - 1)};
    };
    switch (command.op) {
        case Op::add_window:
            if (command.index > count) return out_of_range("at", count + 1);
            model.windows.insert(model.windows.begin() + static_cast<std::ptrdiff_t>(command.index),
                                 new_window(command.window));
            return std::nullopt;
        case Op::update_window:
        case Op::remove_window:
            if (command.index >= count) return out_of_range("index", count);
            if (command.op == Op::update_window) {
                apply_window_fields(command.window, model.windows[command.index]);
            } else {
                model.windows.erase(model.windows.begin() + static_cast<std::ptrdiff_t>(command.index));
            }
            return std::nullopt;
        case Op::set_responsible:
            if (command.responsible) {
                model.responsible[command.pid] = *command.responsible;
            } else {
                model.responsible.erase(command.pid);
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<SimError> Simulation::run_command_line(std::string_view line) {
    auto document = read_located_json(line);
    if (!document) return document.error();

    Reading reading;
    std::vector<Command> commands;
    if (document->kind == LocatedValue::Kind::array) {
        for (const LocatedValue& element : document->elements) {
            const std::size_t before = reading.failures();
            Command command = read_command(reading, element);
            if (reading.failures() == before && !is_audio_edit(command.op) && !is_window_edit(command.op)) {
                reading.fail(element.offset,
                             std::string(command.name) +
                                 " cannot be part of a list of changes; give it a line of its own");
            }
            commands.push_back(std::move(command));
        }
    } else {
        commands.push_back(read_command(reading, *document));
    }
    if (reading.failed()) return *reading.error();

    if (commands.size() == 1 && !is_audio_edit(commands[0].op) && !is_window_edit(commands[0].op)) {
        const Command& command = commands[0];
        switch (command.op) {
            case Op::fail:
                if (command.failure.window_list) {
                    windows_.no_window_list = true;
                    substitute::set_window_model(windows_);
                } else {
                    inject_audio_failure(command.failure);
                }
                break;
            case Op::clear_failures:
                substitute::clear_audio_failures();
                windows_.no_window_list = false;
                substitute::set_window_model(windows_);
                break;
            case Op::notify:
                substitute::notify_audio(command.object, command.selector);
                break;
            case Op::sync:
                acknowledge_sync(command.token);
                break;
            case Op::restart_service:
                substitute::restart_audio_service();
                break;
            case Op::set_executable:
                if (command.path) {
                    executables_[command.pid] = *command.path;
                } else {
                    executables_.erase(command.pid);
                }
                substitute::set_executable_paths(executables_);
                break;
            case Op::set_bundle:
                bundles_[*command.path] = command.bundle_id;
                substitute::set_bundles(bundles_);
                break;
            case Op::remove_bundle:
                bundles_.erase(*command.path);
                substitute::set_bundles(bundles_);
                break;
            default:
                break;
        }
        return std::nullopt;
    }

    // Every edit is tried on copies first, so that a failing one leaves the
    // machine as it was.
    WindowModel windows = windows_;
    bool windows_edited = false;
    for (const Command& command : commands) {
        if (!is_window_edit(command.op)) continue;
        if (auto error = edit_windows(command, windows)) return error;
        windows_edited = true;
    }
    const bool audio_edited = std::any_of(commands.begin(), commands.end(),
                                          [](const Command& command) { return is_audio_edit(command.op); });
    std::optional<SimError> audio_error;
    if (audio_edited) {
        // Checked and applied under the substitute's lock: the listeners
        // then hear of everything at once, and of nothing on failure.
        substitute::change_audio([&](AudioMachine& machine) {
            AudioMachine edited = machine;
            for (const Command& command : commands) {
                if (!is_audio_edit(command.op)) continue;
                audio_error = edit_audio(command, edited);
                if (audio_error) return;
            }
            machine = std::move(edited);
        });
    }
    if (audio_error) return audio_error;
    if (windows_edited) {
        windows_ = std::move(windows);
        substitute::set_window_model(windows_);
    }
    return std::nullopt;
}

}  // namespace sidecar::sim
