#include "platform/linux/process_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace sidecar {

namespace {

std::optional<std::string> read_command(const std::string& directory) {
    int fd = open((directory + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[64];
    ssize_t got;
    do {
        got = read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    if (text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> read_executable(const std::string& directory) {
    char target[PATH_MAX];
    ssize_t length = readlink((directory + "/exe").c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    std::string_view path(target, static_cast<std::size_t>(length));
    // The kernel marks an executable that was replaced or removed since.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted) {
        path.remove_suffix(deleted.size());
    }
    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.empty()) return std::nullopt;
    return std::string(path);
}

}  // namespace

ProcessNames read_process_names(std::uint32_t pid) {
    if (pid == 0) return {};
    const std::string directory = "/proc/" + std::to_string(pid);
    return ProcessNames{read_command(directory), read_executable(directory)};
}

}  // namespace sidecar
