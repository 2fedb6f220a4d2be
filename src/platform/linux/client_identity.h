// Which process a PipeWire client stands for: the pid, name and app id that
// a capture is reported with, chosen from the client object's properties.
//
// pid: the kernel's word (pipewire.sec.pid, the socket's credentials, which
// a client cannot change) wherever it names the capturing process. A client
// that the PulseAudio server of PipeWire (pipewire-pulse) relays carries
// that server's pid there, so for those (client.api "pipewire-pulse") the
// pid is what the process says of itself (application.process.id). A client
// with neither is not reported, as a process whose pid cannot be read.
// name: the name the process was started under (/proc/PID/comm, so that
// parecord, a symlink to pacat, is "parecord"), as a process name is
// elsewhere. /proc is believed only when it shows that pid running the
// executable the client names (application.process.binary): a sandboxed
// client's own pid is one of its sandbox, and a sidecar in a sandbox sees
// a /proc of its own, so the pid may be another process here. Where /proc
// tells nothing believable, the executable's name
// (application.process.binary); else the application's name
// (application.name); else empty.
// appId: the sandbox's app id where the daemon or the portal set one
// (pipewire.access.portal.app_id, a Flatpak id), else the id the
// application gives itself (application.id, usually its desktop file's
// reverse-DNS name), else a copy of name.
// Texts that are not UTF-8 are reported with U+FFFD in place of each bad
// sequence.
//
// Safe from any thread; identify_client reads /proc only through the
// reader it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/process_name.h"

namespace sidecar {

// The client properties the choice reads, as the daemon gave them; absent
// where the client object did not carry the key.
struct ClientProperties {
    std::optional<std::string> sec_pid;           // pipewire.sec.pid
    std::optional<std::string> process_id;        // application.process.id
    std::optional<std::string> process_binary;    // application.process.binary
    std::optional<std::string> application_name;  // application.name
    std::optional<std::string> application_id;    // application.id
    std::optional<std::string> portal_app_id;     // pipewire.access.portal.app_id
    std::optional<std::string> client_api;        // client.api

    friend bool operator==(const ClientProperties&, const ClientProperties&) = default;
};

// The client.api value of the clients that pipewire-pulse relays.
inline constexpr std::string_view PULSE_RELAY_API = "pipewire-pulse";

// A pid as PipeWire writes it: decimal digits only, 1 to 4294967295.
std::optional<std::uint32_t> parse_pid(std::string_view text);

struct ClientIdentity {
    std::uint32_t pid = 0;
    std::string appId;
    std::string name;

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// None when no pid can be told. Without a reader, the properties alone.
std::optional<ClientIdentity> identify_client(const ClientProperties& properties,
                                              ProcessNamesReader read_names = nullptr);

}  // namespace sidecar
