// The pieces of a simulated machine as scenarios and control commands write
// them: devices, process objects, process names, windows, the mode and
// failures. A scenario lists whole entries; a command adds an entry or
// changes some of its keys, so each entry is read as a set of optional
// fields and then applied to a default or to the entry as it stands.
// Reading only records what the text says; whether an id is free or known
// is checked where the entry meets the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/substitute/audio_model.h"
#include "platform/substitute/window_model.h"
#include "sim/field_reader.h"

namespace sidecar::sim {

// "per_app": the system object lists process objects; "device_only": it
// has no such list.
bool read_mode(Reading& reading, const LocatedValue& value, std::string_view label);

// Keys: id, input_streams, output_streams, running.
struct DeviceFields {
    std::optional<AudioObjectID> id;
    std::size_t id_offset = 0;
    std::optional<std::uint32_t> input_streams;
    std::optional<std::uint32_t> output_streams;
    std::optional<std::uint32_t> running;
};
DeviceFields read_device_fields(ObjectFields& fields);
void apply_device_fields(const DeviceFields& fields, substitute::AudioDevice& device);

// Keys: id, pid, running_input, bundle_id (a string, or null for none),
// bundle_id_unconvertible, running_input_missing.
struct ProcessFields {
    std::optional<AudioObjectID> id;
    std::size_t id_offset = 0;
    std::optional<std::int32_t> pid;
    std::optional<std::uint32_t> running_input;
    std::optional<std::optional<std::string>> bundle_id;
    std::optional<bool> bundle_id_unconvertible;
    std::optional<bool> running_input_missing;
};
ProcessFields read_process_fields(ObjectFields& fields);
void apply_process_fields(const ProcessFields& fields, substitute::AudioProcess& process);

// The id of a new device or process object: the system object is 1 and 0
// is no object, so an id is from 2 to 4294967295.
AudioObjectID read_object_id(Reading& reading, const LocatedValue& value, std::string_view label);

// What proc_name gives: a string (its UTF-8 bytes), or an array of pieces,
// each a string (its bytes) or a byte value from 0 to 255, joined in order.
std::string read_name_bytes(Reading& reading, const LocatedValue& value, std::string_view label);

// Keys: owner_pid, layer, bounds, on_screen, desktop_element. An entry
// member that is present holds a value: empty when the JSON says null,
// which leaves the key out of the window's dictionary.
struct WindowFields {
    std::optional<substitute::WindowValue> owner_pid;
    std::optional<substitute::WindowValue> layer;
    std::optional<substitute::WindowValue> bounds;
    std::optional<bool> on_screen;
    std::optional<bool> desktop_element;
};
WindowFields read_window_fields(ObjectFields& fields);
// A new window: layer 0, on screen, not a desktop element, then the fields.
// owner_pid and bounds must be given (null counts as given).
substitute::WindowEntry new_window(const WindowFields& fields);
void apply_window_fields(const WindowFields& fields, substitute::WindowEntry& window);

// One failure to inject. Keys: call; then, for an audio call, object,
// selector, status (default "who?") and times (default: until cleared);
// for "proc_name", pid and times; for "window_list", nothing more.
struct Failure {
    bool window_list = false;  // no window list at all
    substitute::AudioCall call = substitute::AudioCall::get_data;
    AudioObjectID object = 0;  // the pid for proc_name
    AudioObjectPropertySelector selector = 0;
    OSStatus status = 0;
    std::optional<int> times;
};
Failure read_failure(ObjectFields& fields);
// Makes the audio substitute answer an audio failure; a window-list
// failure is the caller's to put in its window model.
void inject_audio_failure(const Failure& failure);

// Whether id is free for a new object: not the system object and no device
// or process object of the machine. The text of the conflict otherwise.
std::optional<std::string> id_conflict(const substitute::AudioMachine& machine, AudioObjectID id);

}  // namespace sidecar::sim
