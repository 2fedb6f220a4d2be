// read_double: the nearest double to a decimal text, correctly rounded on
// every target, for the JSON reader and the shortest-digits writer.
//
// strtod in the "C" locale (the process never changes it) is that reader
// on glibc and Apple's libc; mingw-w64's strtod misrounds some decimals
// next to a power of two, so on Windows std::from_chars reads them. Pure
// function, safe from any thread.
#pragma once

namespace sidecar {

// text: a NUL-terminated decimal number as strtod takes it (sign, digits,
// point, exponent). Beyond every double: infinite; below every one: zero.
double read_double(const char* text);

}  // namespace sidecar
