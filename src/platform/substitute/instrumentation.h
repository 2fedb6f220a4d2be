// Whether this build of the substitute carries what tests look at and
// inject: the call logs, the failure rules and the counters. The test and
// sidecar-sim builds define SIDECAR_SUBSTITUTE_INSTRUMENTED; a product built
// on the substitute does not, and then the functions that serve them are not
// built at all, and the calls keep no record.
#pragma once

namespace sidecar::substitute {

#if defined(SIDECAR_SUBSTITUTE_INSTRUMENTED)
inline constexpr bool INSTRUMENTED = true;
#else
inline constexpr bool INSTRUMENTED = false;
#endif

}  // namespace sidecar::substitute
