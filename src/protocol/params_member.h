// find_member: one member of a request's params, read where it lies in the
// line. A handler asks for the members it uses and nothing else of the
// params is built: the decoder has already checked all of them, so the
// rest is only skipped, and params of any size cost no memory of their own.
#pragma once

#include <optional>
#include <string_view>

namespace sidecar {

// params: well-formed JSON text (the request decoder's params_text()), or
// empty when absent. The text of the value of params' member `key` (of the
// last one, if it is given more than once: the last value counts), when
// params is an object that has it.
std::optional<std::string_view> find_member(std::string_view params, std::string_view key);

}  // namespace sidecar
