// libpipewire-0.3, loaded on first use rather than linked, so that the
// sidecar starts where PipeWire is not installed and a session that never
// watches does not load it. Where it is missing, activity.watch answers
// that PipeWire cannot report (PipeWireSource::open fails).
//
// pipewire_library.cpp defines every libpipewire entry point the product
// calls, with the header's own prototype, each handing on to the library's
// function, looked up once when the library is loaded. The product links
// without -lpipewire-0.3: an entry point not defined there fails the link.
// The header's inline helpers (spa_hook_remove, the pw_core_* and pw_loop_*
// method macros) need nothing. Two kinds of entry point are not handed on:
// the logging macros (pw_log_error, ...) read the library's pw_log_level
// variable, and pw_properties_new takes a variable argument list; neither
// is used (the log is silenced through pw_log_set and pw_log_set_level;
// pw_properties_new_dict takes the same pairs as pw_properties_new).
//
// Threads: any. The product makes a pw_* call only after
// pipewire_library_loaded() has answered true; a call while the library
// cannot be loaded stops the process.
#pragma once

namespace sidecar {

inline constexpr const char* PIPEWIRE_SONAME = "libpipewire-0.3.so.0";

// Loads the library on the first call; true when it and every entry point
// the product calls are there. Later calls answer the same.
bool pipewire_library_loaded();

}  // namespace sidecar
