#include "sim/machine_parts.h"

#include <limits>
#include <utility>

namespace sidecar::sim {

namespace {

using substitute::AudioCall;
using substitute::WindowValue;

struct CallName {
    std::string_view name;
    AudioCall call;
};

constexpr CallName AUDIO_CALLS[] = {
    {"has_property", AudioCall::has_property},
    {"get_data_size", AudioCall::get_data_size},
    {"get_data", AudioCall::get_data},
    {"add_listener", AudioCall::add_listener},
    {"remove_listener", AudioCall::remove_listener},
    {"proc_name", AudioCall::proc_name},
};

// A member of a window dictionary: null leaves it out; an integer that
// fits is a 32-bit number, a larger one a 64-bit number; a fraction a
// 64-bit floating-point number; a string a string (which no number
// conversion accepts).
WindowValue read_window_value(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        const JsonValue& scalar = value.scalar;
        if (scalar.is_null()) return {};
        if (const auto* u = scalar.get_if<std::uint64_t>()) {
            if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return substitute::number_i32(static_cast<std::int32_t>(*u));
            }
            if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return substitute::number_i64(static_cast<std::int64_t>(*u));
            }
            return substitute::number_f64(static_cast<double>(*u));
        }
        if (const auto* i = scalar.get_if<std::int64_t>()) {
            if (*i >= std::numeric_limits<std::int32_t>::min()) {
                return substitute::number_i32(static_cast<std::int32_t>(*i));
            }
            return substitute::number_i64(*i);
        }
        if (const auto* d = scalar.get_if<double>()) return substitute::number_f64(*d);
        if (const auto* s = scalar.get_if<std::string>()) return substitute::text(*s);
    }
    fail_expected(reading, value, label, "a number, a string or null");
    return {};
}

// One coordinate of a bounds dictionary: a number is a 64-bit
// floating-point number, as the window server writes them.
WindowValue read_coordinate(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* u = value.scalar.get_if<std::uint64_t>())
            return substitute::number_f64(static_cast<double>(*u));
        if (const auto* i = value.scalar.get_if<std::int64_t>())
            return substitute::number_f64(static_cast<double>(*i));
    }
    return read_window_value(reading, value, label);
}

// An object with x, y, width and height is a bounds dictionary; anything
// else is a value of its own that makes no rectangle.
WindowValue read_bounds(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind != LocatedValue::Kind::object) return read_window_value(reading, value, label);
    ObjectFields fields(reading, value, "a bounds object");
    constexpr std::pair<std::string_view, const char*> MEMBERS[] = {
        {"x", "X"}, {"y", "Y"}, {"width", "Width"}, {"height", "Height"}};
    std::vector<std::pair<std::string, WindowValue>> members;
    for (const auto& [key, name] : MEMBERS) {
        if (const LocatedValue* member = fields.require(key)) {
            members.emplace_back(name, read_coordinate(reading, *member, fields.label(key)));
        }
    }
    fields.finish();
    return substitute::dictionary(std::move(members));
}

}  // namespace

bool read_mode(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* s = value.scalar.get_if<std::string>()) {
            if (*s == "per_app") return true;
            if (*s == "device_only") return false;
        }
    }
    fail_expected(reading, value, label, "\"per_app\" or \"device_only\"");
    return true;
}

AudioObjectID read_object_id(Reading& reading, const LocatedValue& value, std::string_view label) {
    return static_cast<AudioObjectID>(
        read_integer(reading, value, label, 2, std::numeric_limits<AudioObjectID>::max()));
}

DeviceFields read_device_fields(ObjectFields& fields) {
    Reading& reading = fields.reading();
    DeviceFields out;
    if (const LocatedValue* id = fields.require("id")) {
        out.id = read_object_id(reading, *id, fields.label("id"));
        out.id_offset = id->offset;
    }
    if (const LocatedValue* v = fields.take("input_streams")) {
        out.input_streams = read_u32(reading, *v, fields.label("input_streams"));
    }
    if (const LocatedValue* v = fields.take("output_streams")) {
        out.output_streams = read_u32(reading, *v, fields.label("output_streams"));
    }
    if (const LocatedValue* v = fields.take("running"))
        out.running = read_flag(reading, *v, fields.label("running"));
    return out;
}

void apply_device_fields(const DeviceFields& fields, substitute::AudioDevice& device) {
    if (fields.id) device.id = *fields.id;
    if (fields.input_streams) device.input_streams = *fields.input_streams;
    if (fields.output_streams) device.output_streams = *fields.output_streams;
    if (fields.running) device.running = *fields.running;
}

ProcessFields read_process_fields(ObjectFields& fields) {
    Reading& reading = fields.reading();
    ProcessFields out;
    if (const LocatedValue* id = fields.require("id")) {
        out.id = read_object_id(reading, *id, fields.label("id"));
        out.id_offset = id->offset;
    }
    if (const LocatedValue* v = fields.take("pid")) out.pid = read_i32(reading, *v, fields.label("pid"));
    if (const LocatedValue* v = fields.take("running_input")) {
        out.running_input = read_flag(reading, *v, fields.label("running_input"));
    }
    if (const LocatedValue* v = fields.take("bundle_id")) {
        if (v->is_null()) {
            out.bundle_id = std::optional<std::string>();
        } else if (v->kind == LocatedValue::Kind::scalar && v->scalar.get_if<std::string>()) {
            out.bundle_id = *v->scalar.get_if<std::string>();
        } else {
            fail_expected(reading, *v, fields.label("bundle_id"), "a string or null");
        }
    }
    if (const LocatedValue* v = fields.take("bundle_id_unconvertible")) {
        out.bundle_id_unconvertible = read_bool(reading, *v, fields.label("bundle_id_unconvertible"));
    }
    if (const LocatedValue* v = fields.take("running_input_missing")) {
        out.running_input_missing = read_bool(reading, *v, fields.label("running_input_missing"));
    }
    return out;
}

void apply_process_fields(const ProcessFields& fields, substitute::AudioProcess& process) {
    if (fields.id) process.id = *fields.id;
    if (fields.pid) process.pid = *fields.pid;
    if (fields.running_input) process.running_input = *fields.running_input;
    if (fields.bundle_id) process.bundle_id = *fields.bundle_id;
    if (fields.bundle_id_unconvertible) process.bundle_id_unconvertible = *fields.bundle_id_unconvertible;
    if (fields.running_input_missing) process.running_input_missing = *fields.running_input_missing;
}

std::string read_name_bytes(Reading& reading, const LocatedValue& value, std::string_view label) {
    if (value.kind == LocatedValue::Kind::scalar && value.scalar.get_if<std::string>()) {
        return *value.scalar.get_if<std::string>();
    }
    if (value.kind != LocatedValue::Kind::array) {
        fail_expected(reading, value, label, "a string or an array of strings and byte values");
        return {};
    }
    std::string bytes;
    for (const LocatedValue& piece : value.elements) {
        if (piece.kind == LocatedValue::Kind::scalar) {
            if (const auto* text = piece.scalar.get_if<std::string>()) {
                bytes += *text;
                continue;
            }
            if (const auto* byte = piece.scalar.get_if<std::uint64_t>(); byte && *byte <= 255) {
                bytes.push_back(static_cast<char>(*byte));
                continue;
            }
        }
        fail_expected(reading, piece, "a piece of " + std::string(label),
                      "a string or a byte value from 0 to 255");
    }
    return bytes;
}

WindowFields read_window_fields(ObjectFields& fields) {
    Reading& reading = fields.reading();
    WindowFields out;
    if (const LocatedValue* v = fields.take("owner_pid")) {
        out.owner_pid = read_window_value(reading, *v, fields.label("owner_pid"));
    }
    if (const LocatedValue* v = fields.take("layer"))
        out.layer = read_window_value(reading, *v, fields.label("layer"));
    if (const LocatedValue* v = fields.take("bounds"))
        out.bounds = read_bounds(reading, *v, fields.label("bounds"));
    if (const LocatedValue* v = fields.take("on_screen"))
        out.on_screen = read_bool(reading, *v, fields.label("on_screen"));
    if (const LocatedValue* v = fields.take("desktop_element")) {
        out.desktop_element = read_bool(reading, *v, fields.label("desktop_element"));
    }
    return out;
}

substitute::WindowEntry new_window(const WindowFields& fields) {
    substitute::WindowEntry window;
    window.layer = substitute::number_i32(0);
    apply_window_fields(fields, window);
    return window;
}

void apply_window_fields(const WindowFields& fields, substitute::WindowEntry& window) {
    if (fields.owner_pid) window.owner_pid = *fields.owner_pid;
    if (fields.layer) window.layer = *fields.layer;
    if (fields.bounds) window.bounds = *fields.bounds;
    if (fields.on_screen) window.on_screen = *fields.on_screen;
    if (fields.desktop_element) window.desktop_element = *fields.desktop_element;
}

Failure read_failure(ObjectFields& fields) {
    Reading& reading = fields.reading();
    Failure out;
    const LocatedValue* call = fields.require("call");
    if (call == nullptr) return out;
    const std::size_t before = reading.failures();
    const std::string name = read_string(reading, *call, fields.label("call"));
    if (reading.failures() != before) return out;
    if (name == "window_list") {
        out.window_list = true;
        return out;
    }
    bool known = false;
    for (const CallName& candidate : AUDIO_CALLS) {
        if (candidate.name == name) {
            out.call = candidate.call;
            known = true;
        }
    }
    if (!known) {
        std::string expected;
        for (const CallName& candidate : AUDIO_CALLS) expected += "\"" + std::string(candidate.name) + "\", ";
        fail_expected(reading, *call, fields.label("call"), expected + "or \"window_list\"");
        return out;
    }
    if (out.call == AudioCall::proc_name) {
        if (const LocatedValue* pid = fields.require("pid")) {
            out.object = static_cast<AudioObjectID>(read_i32(reading, *pid, fields.label("pid")));
        }
    } else {
        if (const LocatedValue* object = fields.require("object")) {
            out.object = read_u32(reading, *object, fields.label("object"));
        }
        if (const LocatedValue* selector = fields.require("selector")) {
            out.selector = read_code(reading, *selector, fields.label("selector"));
        }
        out.status = substitute::AUDIO_UNKNOWN_PROPERTY;
        if (const LocatedValue* status = fields.take("status")) {
            out.status = read_status(reading, *status, fields.label("status"));
        }
    }
    if (const LocatedValue* times = fields.take("times")) {
        out.times = static_cast<int>(
            read_integer(reading, *times, fields.label("times"), 1, std::numeric_limits<int>::max()));
    }
    return out;
}

void inject_audio_failure(const Failure& failure) {
    if (failure.window_list) return;
    substitute::fail_audio_call(failure.call, failure.object, failure.selector, failure.status,
                                failure.times);
}

std::optional<std::string> id_conflict(const substitute::AudioMachine& machine, AudioObjectID id) {
    for (const substitute::AudioDevice& device : machine.devices) {
        if (device.id == id) return "the id " + std::to_string(id) + " is already taken by a device";
    }
    for (const substitute::AudioProcess& process : machine.processes) {
        if (process.id == id) return "the id " + std::to_string(id) + " is already taken by a process object";
    }
    return std::nullopt;
}

}  // namespace sidecar::sim
