// Whether an input line carries no message: it is empty or holds only
// characters with the Unicode White_Space property. The line must be valid
// UTF-8.
#pragma once

#include <string_view>

namespace sidecar {

bool is_blank_line(std::string_view line);

}  // namespace sidecar
