#include "sim/command.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/substitute/audio_model.h"
#include "sim/field_reader.h"
#include "sim/machine_parts.h"

namespace sidecar::sim {

namespace {

using substitute::AudioMachine;
using substitute::WindowModel;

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
    fail,
    clear_failures,
    notify,
};

struct OpName {
    std::string_view name;
    Op op;
};

constexpr OpName OPS[] = {
    {"add_device", Op::add_device},         {"update_device", Op::update_device},
    {"remove_device", Op::remove_device},   {"add_process", Op::add_process},
    {"update_process", Op::update_process}, {"remove_process", Op::remove_process},
    {"set_name", Op::set_name},             {"set_mode", Op::set_mode},
    {"add_window", Op::add_window},         {"update_window", Op::update_window},
    {"remove_window", Op::remove_window},   {"set_responsible", Op::set_responsible},
    {"fail", Op::fail},                     {"clear_failures", Op::clear_failures},
    {"notify", Op::notify},
};

bool is_audio_edit(Op op) {
    switch (op) {
        case Op::add_device:
        case Op::update_device:
        case Op::remove_device:
        case Op::add_process:
        case Op::update_process:
        case Op::remove_process:
        case Op::set_name:
        case Op::set_mode: return true;
        default: return false;
    }
}

bool is_window_edit(Op op) {
    return op == Op::add_window || op == Op::update_window || op == Op::remove_window || op == Op::set_responsible;
}

struct Command {
    Op op = Op::notify;
    std::string_view name;
    std::size_t offset = 0;
    DeviceFields device;
    ProcessFields process;
    AudioObjectID id = 0;  // remove_device, remove_process
    std::size_t id_offset = 0;
    std::int32_t pid = 0;                    // set_name, set_responsible
    std::optional<std::string> bytes;        // set_name: none removes the name
    std::optional<std::int32_t> responsible;  // set_responsible: none removes the entry
    bool has_process_list = true;            // set_mode
    WindowFields window;
    std::size_t index = 0;  // update_window, remove_window; add_window's "at"
    std::size_t index_offset = 0;
    Failure failure;
    AudioObjectID object = 0;  // notify
    AudioObjectPropertySelector selector = 0;
};

std::size_t read_index(Reading& reading, const LocatedValue& value, std::string_view label) {
    return static_cast<std::size_t>(read_integer(reading, value, label, 0, std::numeric_limits<std::int32_t>::max()));
}

void read_removed_id(ObjectFields& fields, Command& command) {
    if (const LocatedValue* id = fields.require("id")) {
        command.id = read_object_id(fields.reading(), *id, fields.label("id"));
        command.id_offset = id->offset;
    }
}

void read_window_index(ObjectFields& fields, Command& command, std::string_view key, bool required) {
    const LocatedValue* index = required ? fields.require(key) : fields.take(key);
    if (index == nullptr) return;
    command.index = read_index(fields.reading(), *index, fields.label(key));
    command.index_offset = index->offset;
}

void read_op_fields(ObjectFields& fields, Command& command) {
    Reading& reading = fields.reading();
    switch (command.op) {
        case Op::add_device:
        case Op::update_device: command.device = read_device_fields(fields); break;
        case Op::add_process:
            fields.require("pid");
            command.process = read_process_fields(fields);
            break;
        case Op::update_process: command.process = read_process_fields(fields); break;
        case Op::remove_device:
        case Op::remove_process: read_removed_id(fields, command); break;
        case Op::set_name:
            if (const LocatedValue* pid = fields.require("pid")) command.pid = read_i32(reading, *pid, fields.label("pid"));
            if (const LocatedValue* name = fields.require("name"); name && !name->is_null()) {
                command.bytes = read_name_bytes(reading, *name, fields.label("name"));
            }
            break;
        case Op::set_mode:
            if (const LocatedValue* mode = fields.require("mode")) {
                command.has_process_list = read_mode(reading, *mode, fields.label("mode"));
            }
            break;
        case Op::add_window:
            fields.require("owner_pid");
            fields.require("bounds");
            read_window_index(fields, command, "at", false);
            command.window = read_window_fields(fields);
            break;
        case Op::update_window:
            read_window_index(fields, command, "index", true);
            command.window = read_window_fields(fields);
            break;
        case Op::remove_window: read_window_index(fields, command, "index", true); break;
        case Op::set_responsible:
            if (const LocatedValue* pid = fields.require("pid")) command.pid = read_i32(reading, *pid, fields.label("pid"));
            if (const LocatedValue* answer = fields.require("responsible"); answer && !answer->is_null()) {
                command.responsible = read_i32(reading, *answer, fields.label("responsible"));
            }
            break;
        case Op::fail: command.failure = read_failure(fields); break;
        case Op::clear_failures: break;
        case Op::notify:
            if (const LocatedValue* object = fields.require("object")) {
                command.object = read_u32(reading, *object, fields.label("object"));
            }
            if (const LocatedValue* selector = fields.require("selector")) {
                command.selector = read_code(reading, *selector, fields.label("selector"));
            }
            break;
    }
}

Command read_command(Reading& reading, const LocatedValue& value) {
    Command command;
    command.offset = value.offset;
    if (value.kind != LocatedValue::Kind::object) {
        reading.fail(value.offset, "a command must be an object, found " + describe_value(value));
        return command;
    }
    const auto op_member = std::find_if(value.members.begin(), value.members.end(),
                                        [](const LocatedMember& member) { return member.key == "op"; });
    if (op_member == value.members.end()) {
        reading.fail(value.offset, "a command needs the key \"op\"");
        return command;
    }
    const std::size_t before = reading.failures();
    const std::string name = read_string(reading, op_member->value, "\"op\" of a command");
    const auto known = std::find_if(std::begin(OPS), std::end(OPS), [&](const OpName& op) { return op.name == name; });
    if (known == std::end(OPS)) {
        if (reading.failures() == before) {
            std::string expected = "one of";
            for (const OpName& op : OPS) expected += std::string(op.name == OPS[0].name ? " " : ", ") + std::string(op.name);
            fail_expected(reading, op_member->value, "\"op\" of a command", expected);
        }
        return command;
    }
    command.op = known->op;
    command.name = known->name;
    ObjectFields fields(reading, value, "the command " + std::string(known->name));
    fields.take("op");
    read_op_fields(fields, command);
    fields.finish();
    return command;
}

template <class Entry>
typename std::vector<Entry>::iterator find_by_id(std::vector<Entry>& entries, AudioObjectID id) {
    return std::find_if(entries.begin(), entries.end(), [id](const Entry& entry) { return entry.id == id; });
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
            if (device == machine.devices.end()) return no_such(command.device.id_offset, "device", *command.device.id);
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
            if (process == machine.processes.end()) return no_such(command.id_offset, "process object", command.id);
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
        case Op::set_mode: machine.has_process_list = command.has_process_list; return std::nullopt;
        default: return std::nullopt;
    }
}

std::optional<SimError> edit_windows(const Command& command, WindowModel& model) {
    const std::size_t count = model.windows.size();
    // "<key>" is N, but the window list ...: key is "at", counted in gaps
    // (0 to count), or "index", counted in windows (0 to count - 1).
    const auto out_of_range = [&](std::string_view key, std::size_t positions) {
        std::string text = "\"" + std::string(key) + "\" is " + std::to_string(command.index) + ", but the window list ";
        if (positions == 0) return SimError{command.index_offset, text + "is empty"};
        text += "has " + std::to_string(count) + (count == 1 ? " window" : " windows");
        return SimError{command.index_offset, text + "; it must be from 0 to " + std::to_string(positions - 1)};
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
        default: return std::nullopt;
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
                reading.fail(element.offset, std::string(command.name) +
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
            case Op::notify: substitute::notify_audio(command.object, command.selector); break;
            default: break;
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
