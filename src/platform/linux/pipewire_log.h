// libpipewire's log, sent nowhere. The library and the plugins it loads
// write their errors and warnings on standard error by default (out of
// descriptors: "can't create wakeup event"), where the sidecar writes
// nothing but a fatal diagnostic. A failure of theirs is ours to tell, as
// an answer; their words are not for the host.
//
// Threads: called once, on the thread that initialises libpipewire, before
// pw_init.
#pragma once

#include <spa/support/log.h>

namespace sidecar {

// A log whose every method does nothing, at level none. Handed to
// pw_log_set before pw_init, it is the log pw_init gives every plugin too;
// pw_log_set_level(SPA_LOG_LEVEL_NONE) after pw_init undoes the level that
// PIPEWIRE_DEBUG asked for, so that nothing is even formatted.
spa_log* silent_pipewire_log();

}  // namespace sidecar
