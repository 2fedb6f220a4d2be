// The one place that knows where the operating system's C interfaces come
// from: the macOS SDK on Apple, our in-memory substitute everywhere else (and
// in Apple test builds, which define SIDECAR_USE_SUBSTITUTE). Everything else
// in the platform code includes this header and nothing platform-specific.
#pragma once

#if defined(__APPLE__) && !defined(SIDECAR_USE_SUBSTITUTE)
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <libproc.h>
#include <sys/types.h>

// Exported by the system library, declared by no public header. Private, so
// a system may lack it: weak, null when it is missing, and compared with
// null before every call.
extern "C" pid_t responsibility_get_pid_responsible_for_pid(pid_t pid) __attribute__((weak_import));
#else
#include "platform/substitute/core_audio.h"
#include "platform/substitute/core_foundation.h"
#include "platform/substitute/core_graphics.h"
#include "platform/substitute/libproc.h"
#endif
