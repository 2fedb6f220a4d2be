#include "support/read_double.h"

#include <cstdlib>
#if defined(_WIN32)
#include <charconv>
#include <cstring>
#include <system_error>
#endif

namespace sidecar {

double read_double(const char* text) {
#if defined(_WIN32)
    double value = 0;
    const char* end = text + std::strlen(text);
    if (std::from_chars(text, end, value).ec == std::errc{}) return value;
        // Out of range: strtod's infinity or zero, with the sign, is right.
#endif
    return std::strtod(text, nullptr);
}

}  // namespace sidecar
