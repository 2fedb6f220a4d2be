// Fuzz target: any bytes as one request line, through the request decoder,
// the plain JSON reader and the writer (see decode_checks.h for what must
// hold). A broken invariant aborts with its description.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string broken = sidecar::fuzzing::check_decode_line(line);
    if (!broken.empty()) {
        std::fprintf(stderr, "fuzz_decode: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
