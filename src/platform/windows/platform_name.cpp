#include "platform/platform_name.h"

namespace sidecar {

std::string_view platform_name() {
    return "windows";
}

}  // namespace sidecar
