// Where the PipeWire daemon's socket is, as libpipewire finds it: the
// remote name from PIPEWIRE_REMOTE (a name, or an absolute path), else
// "pipewire-0", in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, else
// USERPROFILE.
//
// SocketWatch tells when a socket of that name appears in its directory
// (inotify: created, or moved there), so that a lost daemon is waited for
// without looking again and again. It watches only while armed.
//
// Threads: pipewire_socket_place reads the environment and is called on
// the main thread when the source opens. A SocketWatch is used by one
// thread at a time (the PipeWire source's loop, under its lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

struct SocketPlace {
    std::string directory;
    std::string name;
};

// Reads the variables through get (getenv in the product).
std::optional<SocketPlace> pipewire_socket_place(const char* (*get)(const char*));

class SocketWatch {
public:
    // Holds an inotify descriptor (non-blocking, close-on-exec); fd() is -1
    // when the system would not give one.
    explicit SocketWatch(SocketPlace place);
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch();

    int fd() const { return fd_; }
    const SocketPlace& place() const { return place_; }

    // Starts watching the directory; false when that cannot be done (no
    // descriptor, no such directory).
    bool arm();
    void disarm();
    bool armed() const { return watch_ >= 0; }

    // Reads every pending event; true when one of them names the socket.
    bool socket_appeared();

private:
    SocketPlace place_;
    int fd_ = -1;
    int watch_ = -1;
};

}  // namespace sidecar
