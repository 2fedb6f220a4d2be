// The nearest double to the text of a well-formed JSON number, however many
// digits it has: infinite when its magnitude is beyond every double (the
// caller's "number out of range"), a signed zero when it is below every one.
// Needs only strtod in the C locale, which the process never changes. Pure
// function, safe from any thread.
#pragma once

#include <string_view>

namespace sidecar {

double decimal_text_to_double(std::string_view text);

}  // namespace sidecar
