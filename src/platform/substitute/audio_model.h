// The in-memory audio machine behind our CoreAudio substitute (core_audio.h)
// and proc_name (libproc.h): what tests set up and change, and what they read
// back of the calls the code under test made.
//
// The machine is a plain record: the system object (1), which lists the
// devices ('dev#') and, where has_process_list is set, the process objects
// ('prs#'), and has the run loop of notifications ('rnlp', which belongs to
// the process) and the restart pseudo-property ('srst'); devices with input and output streams ('stm#') and a
// running value ('gone'); process objects with 'piri', 'ppid' and 'pbid'; and the name table that proc_name
// reads. Object ids are the test's choice; they must differ from each other and from 1.
//
// Listeners: change_audio compares the machine before and after an edit and
// notifies every listener registered on a changed (object, selector), as the
// audio system does. Like the system, the substitute delivers notifications
// through the process's main run loop until the process sets the system
// object's 'rnlp' to NULL: a sidecar never runs that loop, so until then
// every notification is held there, never to be delivered, and only counted
// (held_audio_notifications). Once 'rnlp' is NULL, listeners are called from
// a thread of the substitute's own that change_audio joins before it
// returns, so a test sees the calls made once it goes on. 'rnlp' belongs to
// the process, not to the machine: reset_audio leaves it as it is. No lock
// is held while a listener runs, so a listener may call back into the
// substitute. Listeners on an object that leaves the machine are dropped with
// it. notify_audio fires the listeners of one property without a change.
//
// Restart: restart_audio_service models the audio server starting afresh:
// every listener registration is dropped, but those on the system object's
// 'srst', which exist to hear of it, and these are then notified.
//
// Failures: fail_audio_call makes a chosen call on one (object, selector)
// answer a status of the test's choosing, a number of times or until
// cleared. A failed AudioObjectHasProperty answers false.
//
// Every function is thread-safe: the code under test, the listener threads
// and the test thread use the machine at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/substitute/core_audio.h"

namespace sidecar::substitute {

struct AudioDevice {
    AudioObjectID id = 0;
    std::uint32_t input_streams = 1;   // 'stm#' in the input scope lists this many
    std::uint32_t output_streams = 0;  // and in the output scope; the global scope lists both
    std::uint32_t running = 0;         // 'gone': non-zero while it runs for any client
};

struct AudioProcess {
    AudioObjectID id = 0;
    std::int32_t pid = 0;             // 'ppid'
    std::uint32_t running_input = 0;  // 'piri': non-zero while it captures
    // 'pbid' hands out a new string with this text (the caller releases it);
    // none: the reference reads as null.
    std::optional<std::string> bundle_id;
    // 'pbid' hands out a string whose conversion to a C string fails.
    bool bundle_id_unconvertible = false;
    // 'pbid' hands out a new number instead of a string (the caller releases
    // it), which a reader must not take for a string.
    bool bundle_id_not_a_string = false;
    // The object has no 'piri' at all, as on a system that lists process
    // objects but cannot say which of them capture.
    bool running_input_missing = false;
};

struct AudioMachine {
    bool has_process_list = true;         // whether the system object has 'prs#' at all
    std::vector<AudioDevice> devices;     // in the order 'dev#' lists them
    std::vector<AudioProcess> processes;  // in the order 'prs#' lists them
    // What proc_name gives for a pid: the bytes as they are (any length, any
    // bytes); a pid that is not here has no name.
    std::map<int, std::string> names;
};

// Status answers of the substitute, the system's own codes.
inline constexpr OSStatus AUDIO_BAD_OBJECT = 0x216F626A;         // '!obj'
inline constexpr OSStatus AUDIO_UNKNOWN_PROPERTY = 0x77686F3F;   // 'who?'
inline constexpr OSStatus AUDIO_BAD_SIZE = 0x2173697A;           // '!siz'
inline constexpr OSStatus AUDIO_ILLEGAL_OPERATION = 0x6E6F7065;  // 'nope'

// The id of the device of idle_audio_machine().
inline constexpr AudioObjectID IDLE_INPUT_DEVICE = 40;

// An idle machine: the process-object list present, one input-capable device
// that is not running, no process object, no names. The machine the
// substitute starts with.
AudioMachine idle_audio_machine();

// Puts machine in place without notifying anybody, and forgets every
// listener, failure rule and logged call.
void reset_audio(AudioMachine machine = idle_audio_machine());

// What proc_pidpath gives for a pid: the executable's path; a pid that is
// not in the table has none (a process that has exited, say). Replaces the
// table; reset_audio empties it.
void set_executable_paths(std::map<int, std::string> paths);

// A copy of the machine as it is.
AudioMachine audio_machine();

// Applies edit to the machine under the lock, then calls the listeners of
// every property whose value it changed, and returns once they have run.
// edit must not call into the substitute.
void change_audio(const std::function<void(AudioMachine&)>& edit);

// Calls the listeners registered on (object, selector) as if it had changed;
// returns once they have run.
void notify_audio(AudioObjectID object, AudioObjectPropertySelector selector);

// Drops every listener but those on 'srst', then notifies these; returns once
// they have run.
void restart_audio_service();

enum class AudioCall {
    has_property,
    get_data_size,
    get_data,
    add_listener,
    remove_listener,
    proc_name,
    set_data,
};

// From now on, a call of the kind on (object, selector) answers status
// without doing anything: the next `times` such calls, or every one until
// clear_audio_failures when times is none. Rules made later are tried
// first. For proc_name, object is the pid and selector is ignored; it then
// answers 0 whatever status says.
void fail_audio_call(AudioCall call, AudioObjectID object, AudioObjectPropertySelector selector,
                     OSStatus status, std::optional<int> times = 1);
void clear_audio_failures();

// One call the code made, in the order made.
struct AudioCallRecord {
    AudioCall call;
    AudioObjectID object;                // the pid for proc_name
    AudioObjectPropertyAddress address;  // zero for proc_name
    std::uint32_t
        size_in;      // the buffer size given to get_data and proc_name, the data size to set_data; else 0
    OSStatus status;  // what was answered: 0 or 1 for has_property, the length for proc_name
    AudioObjectPropertyListenerProc listener;  // for add_listener and remove_listener
    void* client_data;
};

// The log holds at least the latest MAX_LOGGED_CALLS / 2 calls.
inline constexpr std::size_t MAX_LOGGED_CALLS = 100'000;
std::vector<AudioCallRecord> audio_calls();
void clear_audio_calls();

// The listeners registered now, in the order of registration. The same
// procedure and client data may be registered more than once on one address;
// each removal takes away one.
struct AudioListener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc listener;
    void* client_data;
};

std::vector<AudioListener> audio_listeners();

// How many times listeners have been called since the last reset.
std::size_t audio_listener_calls();

// How many notifications have been held for the main run loop, which never
// runs, since the last reset.
std::size_t held_audio_notifications();

// Whether the process has set 'rnlp' to NULL, so that notifications arrive
// on the audio system's own thread.
bool audio_notifications_on_own_thread();

}  // namespace sidecar::substitute
