// The platform's name as hello reports it: "macos", "linux" or "windows".
// Each platform implements it (the substitute, which stands in for macOS,
// says "macos").
// Stateless; callable from any thread.
#pragma once

#include <string_view>

namespace sidecar {

std::string_view platform_name();

}  // namespace sidecar
