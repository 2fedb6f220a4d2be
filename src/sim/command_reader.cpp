#include "sim/command_reader.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace sidecar::sim {

namespace {

struct OpName {
    std::string_view name;
    Op op;
};

constexpr OpName OPS[] = {
    {"add_device", Op::add_device},
    {"update_device", Op::update_device},
    {"remove_device", Op::remove_device},
    {"add_process", Op::add_process},
    {"update_process", Op::update_process},
    {"remove_process", Op::remove_process},
    {"set_name", Op::set_name},
    {"set_mode", Op::set_mode},
    {"add_window", Op::add_window},
    {"update_window", Op::update_window},
    {"remove_window", Op::remove_window},
    {"set_responsible", Op::set_responsible},
    {"set_executable", Op::set_executable},
    {"set_bundle", Op::set_bundle},
    {"remove_bundle", Op::remove_bundle},
    {"fail", Op::fail},
    {"clear_failures", Op::clear_failures},
    {"notify", Op::notify},
    {"sync", Op::sync},
    {"restart_service", Op::restart_service},
};

std::size_t read_index(Reading& reading, const LocatedValue& value, std::string_view label) {
    return static_cast<std::size_t>(
        read_integer(reading, value, label, 0, std::numeric_limits<std::int32_t>::max()));
}

void read_removed_id(ObjectFields& fields, Command& command) {
    if (const LocatedValue* id = fields.require("id")) {
        command.id = read_object_id(fields.reading(), *id, fields.label("id"));
        command.id_offset = id->offset;
    }
}

// The "pid" that names whose name, responsible process or executable is set.
void read_required_pid(ObjectFields& fields, Command& command) {
    if (const LocatedValue* pid = fields.require("pid"))
        command.pid = read_i32(fields.reading(), *pid, fields.label("pid"));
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
        case Op::update_device:
            command.device = read_device_fields(fields);
            break;
        case Op::add_process:
            fields.require("pid");
            command.process = read_process_fields(fields);
            break;
        case Op::update_process:
            command.process = read_process_fields(fields);
            break;
        case Op::remove_device:
        case Op::remove_process:
            read_removed_id(fields, command);
            break;
        case Op::set_name:
            read_required_pid(fields, command);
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
        case Op::remove_window:
            read_window_index(fields, command, "index", true);
            break;
        case Op::set_responsible:
            read_required_pid(fields, command);
            if (const LocatedValue* answer = fields.require("responsible"); answer && !answer->is_null()) {
                command.responsible = read_i32(reading, *answer, fields.label("responsible"));
            }
            break;
        case Op::set_executable:
            read_required_pid(fields, command);
            if (const LocatedValue* path = fields.require("path"); path && !path->is_null()) {
                command.path = read_string(reading, *path, fields.label("path"));
            }
            break;
        case Op::set_bundle:
        case Op::remove_bundle:
            if (const LocatedValue* path = fields.require("path")) {
                command.path = read_string(reading, *path, fields.label("path"));
            }
            if (command.op == Op::set_bundle) {
                if (const LocatedValue* id = fields.require("bundle_id"); id && !id->is_null()) {
                    command.bundle_id = read_string(reading, *id, fields.label("bundle_id"));
                }
            }
            break;
        case Op::fail:
            command.failure = read_failure(fields);
            break;
        case Op::clear_failures:
            break;
        case Op::notify:
            if (const LocatedValue* object = fields.require("object")) {
                command.object = read_u32(reading, *object, fields.label("object"));
            }
            if (const LocatedValue* selector = fields.require("selector")) {
                command.selector = read_code(reading, *selector, fields.label("selector"));
            }
            break;
        case Op::sync:
            if (const LocatedValue* token = fields.require("token")) {
                command.token = read_string(reading, *token, fields.label("token"));
            }
            break;
        case Op::restart_service:
            break;
    }
}

}  // namespace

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
    const auto known =
        std::find_if(std::begin(OPS), std::end(OPS), [&](const OpName& op) { return op.name == name; });
    if (known == std::end(OPS)) {
        if (reading.failures() == before) {
            std::string expected = "one of";
            for (const OpName& op : OPS)
                expected += std::string(op.name == OPS[0].name ? " " : ", ") + std::string(op.name);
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

bool is_audio_edit(Op op) {
    switch (op) {
        case Op::add_device:
        case Op::update_device:
        case Op::remove_device:
        case Op::add_process:
        case Op::update_process:
        case Op::remove_process:
        case Op::set_name:
        case Op::set_mode:
            return true;
        default:
            return false;
    }
}

bool is_window_edit(Op op) {
    return op == Op::add_window || op == Op::update_window || op == Op::remove_window ||
           op == Op::set_responsible;
}

}  // namespace sidecar::sim
