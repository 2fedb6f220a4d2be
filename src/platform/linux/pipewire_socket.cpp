#include "platform/linux/pipewire_socket.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sidecar {

namespace {

const char* non_empty(const char* value) {
    return value && *value ? value : nullptr;
}

}  // namespace

std::optional<SocketPlace> pipewire_socket_place(const char* (*get)(const char*)) {
    std::string remote = "pipewire-0";
    if (const char* name = non_empty(get("PIPEWIRE_REMOTE"))) remote = name;
    if (remote.front() == '/') {
        std::size_t slash = remote.rfind('/');
        std::string directory = slash == 0 ? "/" : remote.substr(0, slash);
        return SocketPlace{std::move(directory), remote.substr(slash + 1)};
    }
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        if (const char* directory = non_empty(get(variable))) return SocketPlace{directory, remote};
    }
    return std::nullopt;
}

SocketWatch::SocketWatch(SocketPlace place)
    : place_(std::move(place)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

SocketWatch::~SocketWatch() {
    if (fd_ >= 0) close(fd_);
}

bool SocketWatch::arm() {
    if (watch_ >= 0) return true;
    if (fd_ < 0) return false;
    watch_ = inotify_add_watch(fd_, place_.directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    return watch_ >= 0;
}

void SocketWatch::disarm() {
    if (watch_ < 0) return;
    inotify_rm_watch(fd_, watch_);
    watch_ = -1;
    socket_appeared();  // drop what is still queued
}

bool SocketWatch::socket_appeared() {
    if (fd_ < 0) return false;
    bool appeared = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // name is padded with NULs within len, and absent when len is 0
            if (event->len > 0 && std::string_view(event->name) == place_.name) appeared = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return appeared;
}

}  // namespace sidecar
