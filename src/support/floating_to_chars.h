// Whether std::to_chars for floating-point numbers may be used in this
// build: the one place that decides it.
//
// Apple's libc++ ships it but marks it unavailable when the build targets a
// macOS older than 13.3, and libc++ does not define __cpp_lib_to_chars even
// where it has it, so the decision goes by the library and the deployment
// target. The product targets macOS 12 and never uses it; tests that compare
// with it check SIDECAR_HAS_FLOATING_TO_CHARS.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && \
    __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 130300
#define SIDECAR_HAS_FLOATING_TO_CHARS 0
#else
#define SIDECAR_HAS_FLOATING_TO_CHARS 1
#endif
