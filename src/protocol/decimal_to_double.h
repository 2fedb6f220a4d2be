// The nearest double to the text of a well-formed JSON number, however many
// digits it has: infinite when its magnitude is beyond every double (the
// caller's "number out of range"), a signed zero when it is below every one.
// Reads through read_double (support/read_double.h). Pure function, safe
// from any thread.
#pragma once

#include <string_view>

namespace sidecar {

double decimal_text_to_double(std::string_view text);

}  // namespace sidecar
