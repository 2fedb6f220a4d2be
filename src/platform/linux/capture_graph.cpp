#include "platform/linux/capture_graph.h"

#include <algorithm>
#include <utility>

namespace sidecar {

bool is_source_class(std::string_view media_class) {
    constexpr std::string_view source = "Audio/Source";
    return media_class.substr(0, source.size()) == source &&
           (media_class.size() == source.size() || media_class[source.size()] == '/');
}

bool is_recorder_class(std::string_view media_class) {
    constexpr std::string_view stream = "Stream/";
    return media_class.empty() || media_class.substr(0, stream.size()) == stream;
}

void CaptureGraph::add_node(std::uint32_t id, std::uint64_t serial, std::string media_class,
                            std::optional<std::uint32_t> client_id) {
    remove(id);
    nodes_[id] = Node{serial, std::move(media_class), client_id, false};
}

void CaptureGraph::set_node_running(std::uint32_t id, std::uint64_t serial, bool running) {
    auto found = nodes_.find(id);
    if (found != nodes_.end() && found->second.serial == serial) found->second.running = running;
}

void CaptureGraph::add_link(std::uint32_t id, std::uint64_t serial, std::uint32_t output_node,
                            std::uint32_t input_node) {
    remove(id);
    std::optional<std::uint64_t> output = node_serial(output_node);
    std::optional<std::uint64_t> input = node_serial(input_node);
    if (output && input) links_[id] = Link{serial, *output, *input};
}

void CaptureGraph::set_client(std::uint32_t id, std::uint64_t serial, ClientProperties properties) {
    auto found = clients_.find(id);
    if (found != clients_.end() && found->second.serial != serial) return;
    const bool relayed = properties.client_api && *properties.client_api == PULSE_RELAY_API;
    const bool sandboxed = properties.portal_app_id && !properties.portal_app_id->empty();
    const bool app_id_given = sandboxed || (properties.application_id && !properties.application_id->empty());
    std::optional<ClientIdentity> identity = identify_client(properties, read_names_);
    const bool own_word = relayed && identity && properties.process_id && parse_pid(*properties.process_id) &&
                          identity->pid == *parse_pid(*properties.process_id);
    clients_[id] = Client{serial, std::move(identity), own_word && sandboxed, app_id_given};
}

void CaptureGraph::remove(std::uint32_t id) {
    nodes_.erase(id);
    links_.erase(id);
    clients_.erase(id);
}

void CaptureGraph::clear() {
    nodes_.clear();
    links_.clear();
    clients_.clear();
}

bool CaptureGraph::is_source(std::uint32_t id) const {
    auto found = nodes_.find(id);
    return found != nodes_.end() && is_source_class(found->second.media_class);
}

std::optional<CaptureGraph::Recorder> CaptureGraph::recorder(std::uint32_t id) const {
    auto found = nodes_.find(id);
    if (found == nodes_.end() || !is_recorder_class(found->second.media_class)) return std::nullopt;
    return Recorder{found->second.serial, found->second.client_id};
}

std::optional<std::uint32_t> CaptureGraph::stream_client(std::uint32_t id) const {
    auto found = nodes_.find(id);
    if (found == nodes_.end() || found->second.media_class != CAPTURE_STREAM_CLASS) return std::nullopt;
    return found->second.client_id;
}

std::size_t CaptureGraph::streams_of_client(std::uint32_t client_id) const {
    return static_cast<std::size_t>(std::count_if(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
        return entry.second.media_class == CAPTURE_STREAM_CLASS && entry.second.client_id == client_id;
    }));
}

std::size_t CaptureGraph::running_streams() const {
    return static_cast<std::size_t>(std::count_if(nodes_.begin(), nodes_.end(), [](const auto& entry) {
        return entry.second.media_class == CAPTURE_STREAM_CLASS && entry.second.running;
    }));
}

std::optional<std::uint64_t> CaptureGraph::node_serial(std::uint32_t id) const {
    auto found = nodes_.find(id);
    if (found == nodes_.end()) return std::nullopt;
    return found->second.serial;
}

std::set<std::uint64_t> CaptureGraph::fed_from_source() const {
    std::set<std::uint64_t> sources;
    for (const auto& [id, node] : nodes_) {
        if (is_source_class(node.media_class)) sources.insert(node.serial);
    }
    std::set<std::uint64_t> fed;
    for (const auto& [id, link] : links_) {
        if (sources.count(link.output_serial)) fed.insert(link.input_serial);
    }
    return fed;
}

std::vector<AppInfo> CaptureGraph::captures() const {
    std::set<std::uint64_t> fed_from_source = this->fed_from_source();

    std::vector<AppInfo> apps;
    for (const auto& [id, node] : nodes_) {
        if (!is_recorder_class(node.media_class) || !node.running || !fed_from_source.count(node.serial)) {
            continue;
        }
        if (!node.client_id) continue;
        auto client = clients_.find(*node.client_id);
        if (client == clients_.end()) continue;
        const std::optional<ClientIdentity>& identity = client->second.identity;
        if (!identity) continue;
        apps.push_back(AppInfo{identity->pid, identity->appId, identity->name});
    }
    std::sort(apps.begin(), apps.end());
    return apps;
}

std::map<std::uint32_t, CaptureGraph::Origin> CaptureGraph::capture_origins() const {
    std::map<std::uint32_t, Origin> origins;
    for (const auto& [id, client] : clients_) {
        if (!client.identity || client.pid_of_sandbox) continue;
        origins[client.identity->pid] = Origin{client.app_id_given};
    }
    return origins;
}

}  // namespace sidecar
