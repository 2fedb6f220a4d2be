#include "sim/scenario.h"

#include <limits>
#include <utility>

#include "platform/substitute/audio_model.h"
#include "platform/substitute/core_foundation.h"

namespace sidecar::sim {

namespace {

void read_devices(Reading& reading, const LocatedValue& list, std::string_view label, Scenario& scenario) {
    for (const LocatedValue& entry : read_array(reading, list, label)) {
        const std::size_t before = reading.failures();
        ObjectFields fields(reading, entry, "a device");
        const DeviceFields device_fields = read_device_fields(fields);
        fields.finish();
        if (reading.failures() != before) continue;
        if (auto conflict = id_conflict(scenario.audio, *device_fields.id)) {
            reading.fail(device_fields.id_offset, *conflict);
            continue;
        }
        substitute::AudioDevice device;
        apply_device_fields(device_fields, device);
        scenario.audio.devices.push_back(device);
    }
}

void read_processes(Reading& reading, const LocatedValue& list, std::string_view label, Scenario& scenario) {
    for (const LocatedValue& entry : read_array(reading, list, label)) {
        const std::size_t before = reading.failures();
        ObjectFields fields(reading, entry, "a process object");
        fields.require("pid");
        const ProcessFields process_fields = read_process_fields(fields);
        fields.finish();
        if (reading.failures() != before) continue;
        if (auto conflict = id_conflict(scenario.audio, *process_fields.id)) {
            reading.fail(process_fields.id_offset, *conflict);
            continue;
        }
        substitute::AudioProcess process;
        apply_process_fields(process_fields, process);
        scenario.audio.processes.push_back(std::move(process));
    }
}

void read_names(Reading& reading, const LocatedValue& table, Scenario& scenario) {
    ObjectFields fields(reading, table, "the names");
    for (const LocatedMember& member : table.members) {
        const std::int32_t pid = read_pid_key(reading, member, "the names");
        fields.take(member.key);
        const std::string label = "the name of pid " + member.key;
        scenario.audio.names[pid] = read_name_bytes(reading, member.value, label);
    }
    fields.finish();
}

void read_windows(Reading& reading, const LocatedValue& list, std::string_view label, Scenario& scenario) {
    for (const LocatedValue& entry : read_array(reading, list, label)) {
        const std::size_t before = reading.failures();
        ObjectFields fields(reading, entry, "a window");
        fields.require("owner_pid");
        fields.require("bounds");
        const WindowFields window_fields = read_window_fields(fields);
        fields.finish();
        if (reading.failures() != before) continue;
        scenario.windows.windows.push_back(new_window(window_fields));
    }
}

void read_responsible(Reading& reading, const LocatedValue& table, Scenario& scenario) {
    ObjectFields fields(reading, table, "the responsibility table");
    for (const LocatedMember& member : table.members) {
        const std::int32_t pid = read_pid_key(reading, member, "the responsibility table");
        fields.take(member.key);
        scenario.windows.responsible[pid] =
            read_i32(reading, member.value, "the process responsible for pid " + member.key);
    }
    fields.finish();
}

void read_executables(Reading& reading, const LocatedValue& table, Scenario& scenario) {
    ObjectFields fields(reading, table, "the executables");
    for (const LocatedMember& member : table.members) {
        const std::int32_t pid = read_pid_key(reading, member, "the executables");
        fields.take(member.key);
        scenario.executables[pid] = read_string(reading, member.value, "the executable of pid " + member.key);
    }
    fields.finish();
}

void read_bundles(Reading& reading, const LocatedValue& table, Scenario& scenario) {
    ObjectFields fields(reading, table, "the bundles");
    for (const LocatedMember& member : table.members) {
        fields.take(member.key);
        std::optional<std::string> identifier;
        if (!member.value.is_null()) {
            identifier = read_string(reading, member.value, "the identifier of the bundle " + member.key);
        }
        scenario.bundles[member.key] = std::move(identifier);
    }
    fields.finish();
}

void read_unlisted_responsible(Reading& reading, const LocatedValue& value, std::string_view label,
                               Scenario& scenario) {
    if (value.kind == LocatedValue::Kind::scalar) {
        if (const auto* s = value.scalar.get_if<std::string>(); s && *s == "self") {
            scenario.windows.unlisted_responsible = substitute::RESPONSIBLE_IS_SELF;
            return;
        }
        if (value.scalar.get_if<std::uint64_t>() || value.scalar.get_if<std::int64_t>()) {
            scenario.windows.unlisted_responsible = read_i32(reading, value, label);
            return;
        }
    }
    fail_expected(reading, value, label, "\"self\" or a whole number from -2147483648 to 2147483647");
}

void read_failures(Reading& reading, const LocatedValue& list, std::string_view label, Scenario& scenario) {
    for (const LocatedValue& entry : read_array(reading, list, label)) {
        const std::size_t before = reading.failures();
        ObjectFields fields(reading, entry, "a failure");
        const Failure failure = read_failure(fields);
        fields.finish();
        if (reading.failures() != before) continue;
        if (failure.window_list) {
            scenario.windows.no_window_list = true;
        } else {
            scenario.audio_failures.push_back(failure);
        }
    }
}

}  // namespace

Expected<Scenario, SimError> read_scenario(std::string_view text) {
    auto document = read_located_json(text);
    if (!document) return unexpected(document.error());

    Scenario scenario;
    scenario.audio.has_process_list = true;
    Reading reading;
    ObjectFields fields(reading, *document, "the scenario");
    if (const LocatedValue* v = fields.take("description"))
        read_string(reading, *v, fields.label("description"));
    if (const LocatedValue* v = fields.take("mode")) {
        scenario.audio.has_process_list = read_mode(reading, *v, fields.label("mode"));
    }
    if (const LocatedValue* v = fields.take("devices"))
        read_devices(reading, *v, fields.label("devices"), scenario);
    if (const LocatedValue* v = fields.take("processes")) {
        read_processes(reading, *v, fields.label("processes"), scenario);
    }
    if (const LocatedValue* v = fields.take("names")) read_names(reading, *v, scenario);
    if (const LocatedValue* v = fields.take("windows"))
        read_windows(reading, *v, fields.label("windows"), scenario);
    if (const LocatedValue* v = fields.take("responsible")) read_responsible(reading, *v, scenario);
    if (const LocatedValue* v = fields.take("unlisted_responsible")) {
        read_unlisted_responsible(reading, *v, fields.label("unlisted_responsible"), scenario);
    }
    if (const LocatedValue* v = fields.take("executables")) read_executables(reading, *v, scenario);
    if (const LocatedValue* v = fields.take("bundles")) read_bundles(reading, *v, scenario);
    if (const LocatedValue* v = fields.take("failures"))
        read_failures(reading, *v, fields.label("failures"), scenario);
    fields.finish();
    if (reading.failed()) return unexpected(*reading.error());
    return scenario;
}

void install_scenario(const Scenario& scenario) {
    substitute::reset_audio(scenario.audio);
    substitute::set_window_model(scenario.windows);
    substitute::set_executable_paths(scenario.executables);
    substitute::set_bundles(scenario.bundles);
    for (const Failure& failure : scenario.audio_failures) inject_audio_failure(failure);
}

}  // namespace sidecar::sim
