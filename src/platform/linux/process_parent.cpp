#include "platform/linux/process_parent.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace sidecar {

std::optional<pid_t> parent_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) return std::nullopt;
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    // "pid (comm) state ppid ...": comm may hold spaces and parentheses of
    // its own, so the fields after it start at the last ')'.
    const std::size_t comm_end = stat.rfind(')');
    if (comm_end == std::string::npos || comm_end + 4 >= stat.size()) return std::nullopt;
    const char* state_and_parent = stat.c_str() + comm_end + 2;  // "S ppid ..."
    if (state_and_parent[1] != ' ') return std::nullopt;
    const char* digits = state_and_parent + 2;
    char* end = nullptr;
    errno = 0;
    const long parent = std::strtol(digits, &end, 10);
    if (end == digits || *end != ' ' || errno != 0 || parent < 0) return std::nullopt;
    return static_cast<pid_t>(parent);
}

}  // namespace sidecar
