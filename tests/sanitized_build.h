// Whether this test program is built with AddressSanitizer or
// ThreadSanitizer. Such builds reserve terabytes of address space for their
// shadow memory and keep freed blocks in quarantine, so tests that cap the
// address space or measure peak memory say nothing there and step aside.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIDECAR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIDECAR_SANITIZED 1
#endif
#endif

namespace sidecar::testing {

#ifdef SIDECAR_SANITIZED
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

}  // namespace sidecar::testing
