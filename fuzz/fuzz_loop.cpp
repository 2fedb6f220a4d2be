// Fuzz target: any bytes as a whole input stream, through the request loop
// running in this process on pipes (see loop_checks.h for what must hold).
// A broken invariant aborts with its description.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loop_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string broken = sidecar::fuzzing::check_loop_stream(input);
    if (!broken.empty()) {
        std::fprintf(stderr, "fuzz_loop: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
