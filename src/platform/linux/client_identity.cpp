#include "platform/linux/client_identity.h"

#include <charconv>

#include "support/utf8.h"

namespace sidecar {

namespace {

// A property that is present and not empty.
const std::string* given(const std::optional<std::string>& value) {
    return value && !value->empty() ? &*value : nullptr;
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
    return pid;
}

std::optional<ClientIdentity> identify_client(const ClientProperties& properties,
                                              ProcessNamesReader read_names) {
    std::optional<std::uint32_t> kernel_pid =
        properties.sec_pid ? parse_pid(*properties.sec_pid) : std::nullopt;
    std::optional<std::uint32_t> own_pid =
        properties.process_id ? parse_pid(*properties.process_id) : std::nullopt;
    bool relayed = properties.client_api && *properties.client_api == PULSE_RELAY_API;

    std::optional<std::uint32_t> pid = relayed ? own_pid : kernel_pid;
    if (!pid) pid = relayed ? kernel_pid : own_pid;
    if (!pid) return std::nullopt;

    const std::string* binary = given(properties.process_binary);
    ProcessNames names = read_names ? read_names(*pid) : ProcessNames{};
    // Our /proc may show another process under that pid: a sandboxed
    // client's own pid is one of its sandbox, and a sidecar inside a
    // sandbox has a /proc of its own.
    bool same_process = binary && names.executable == *binary;

    ClientIdentity identity;
    identity.pid = *pid;
    if (same_process && names.command) {
        identity.name = decode_utf8_lossy(*names.command);
    } else if (binary) {
        identity.name = decode_utf8_lossy(*binary);
    } else if (const std::string* name = given(properties.application_name)) {
        identity.name = decode_utf8_lossy(*name);
    }
    if (const std::string* portal = given(properties.portal_app_id)) {
        identity.appId = decode_utf8_lossy(*portal);
    } else if (const std::string* own = given(properties.application_id)) {
        identity.appId = decode_utf8_lossy(*own);
    } else {
        identity.appId = identity.name;
    }
    return identity;
}

}  // namespace sidecar
