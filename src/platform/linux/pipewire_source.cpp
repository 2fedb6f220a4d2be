#include "platform/linux/pipewire_source.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/linux/pipewire_library.h"
#include "platform/linux/pipewire_log.h"
#include "platform/linux/proc_process_tree.h"
#include "platform/linux/process_name.h"
#include "platform/responsible_process.h"
#include "support/thread_failure.h"
#include "support/utf8.h"

namespace sidecar {

namespace {

template <class Number>
std::optional<Number> parse_number(const char* text) {
    if (!text || !*text) return std::nullopt;
    Number value{};
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

const char* lookup(const spa_dict* props, const char* key) {
    return props ? spa_dict_lookup(props, key) : nullptr;
}

std::optional<std::string> text_of(const spa_dict* props, const char* key) {
    const char* value = lookup(props, key);
    if (!value) return std::nullopt;
    return std::string(value);
}

ClientProperties client_properties(const spa_dict* props) {
    ClientProperties properties;
    properties.sec_pid = text_of(props, PW_KEY_SEC_PID);
    properties.process_id = text_of(props, PW_KEY_APP_PROCESS_ID);
    properties.process_binary = text_of(props, PW_KEY_APP_PROCESS_BINARY);
    properties.application_name = text_of(props, PW_KEY_APP_NAME);
    properties.application_id = text_of(props, PW_KEY_APP_ID);
    properties.portal_app_id = text_of(props, "pipewire.access.portal.app_id");
    properties.client_api = text_of(props, PW_KEY_CLIENT_API);
    return properties;
}

// False when props name another object than serial: a bind that met an id
// already reused.
bool same_object(const spa_dict* props, std::uint64_t serial) {
    std::optional<std::uint64_t> told = parse_number<std::uint64_t>(lookup(props, PW_KEY_OBJECT_SERIAL));
    return !told || *told == serial;
}

// The pause after the given number of tries.
std::chrono::milliseconds reconnect_delay(int tries) {
    const auto longest = tries < RECONNECT_TRIES ? RECONNECT_LONGEST_QUICK_DELAY : RECONNECT_SLOWEST_DELAY;
    auto delay = RECONNECT_FIRST_DELAY;
    for (int i = 1; i < tries && delay < longest; ++i) delay *= 2;
    return std::min(delay, longest);
}

void ensure_pipewire_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        pw_log_set(silent_pipewire_log());
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
    });
}

}  // namespace

struct PipeWireSource::BoundNode {
    PipeWireSource* owner;
    std::uint32_t id;
    std::uint64_t serial;
    std::optional<std::uint32_t> client;
    OwnedProxy proxy;
};

struct PipeWireSource::BoundClient {
    PipeWireSource* owner;
    std::uint32_t id;
    std::uint64_t serial;
    OwnedProxy proxy;
};

// The C callbacks, each handing on to the source or record its data names.
// Nothing may unwind through libpipewire's C frames: when a handler fails
// (memory ran out), the graph may have missed a change, so it is rebuilt
// from a new connection.
struct PipeWireCallbacks {
    template <class Handler>
    static void guarded(PipeWireSource* source, Handler&& handler) noexcept {
        try {
            handler();
        } catch (...) {
            source->connection_lost(RECONNECT_FIRST_DELAY);
        }
    }

    static void global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) noexcept {
        auto* source = static_cast<PipeWireSource*>(data);
        guarded(source, [&] { source->on_global(id, type, props); });
    }
    static void global_remove(void* data, std::uint32_t id) noexcept {
        auto* source = static_cast<PipeWireSource*>(data);
        guarded(source, [&] { source->on_global_remove(id); });
    }
    static void core_done(void* data, std::uint32_t id, int seq) noexcept {
        auto* source = static_cast<PipeWireSource*>(data);
        guarded(source, [&] { source->on_core_done(id, seq); });
    }
    static void core_error(void* data, std::uint32_t id, int, int res, const char*) noexcept {
        auto* source = static_cast<PipeWireSource*>(data);
        guarded(source, [&] { source->on_core_error(id, res); });
    }
    static void node_info(void* data, const pw_node_info* info) noexcept {
        auto* node = static_cast<PipeWireSource::BoundNode*>(data);
        guarded(node->owner, [&] { node->owner->on_node_info(*node, info); });
    }
    static void client_info(void* data, const pw_client_info* info) noexcept {
        auto* client = static_cast<PipeWireSource::BoundClient*>(data);
        guarded(client->owner, [&] { client->owner->on_client_info(*client, info); });
    }
    static void retry_timer(void* data, std::uint64_t) noexcept {
        auto* source = static_cast<PipeWireSource*>(data);
        guarded(source, [&] { source->retry(); });
    }
    static void socket_io(void* data, int, std::uint32_t) noexcept {
        auto* source = static_cast<PipeWireSource*>(data);
        guarded(source, [&] { source->socket_event(); });
    }

    static const pw_registry_events REGISTRY;
    static const pw_core_events CORE;
    static const pw_node_events NODE;
    static const pw_client_events CLIENT;
};

const pw_registry_events PipeWireCallbacks::REGISTRY = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = global;
    events.global_remove = global_remove;
    return events;
}();

const pw_core_events PipeWireCallbacks::CORE = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = core_done;
    events.error = core_error;
    return events;
}();

const pw_node_events PipeWireCallbacks::NODE = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = node_info;
    return events;
}();

const pw_client_events PipeWireCallbacks::CLIENT = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = client_info;
    return events;
}();

PipeWireSource::PipeWireSource(SignalSender wake) : wake_(std::move(wake)) {}

Expected<std::unique_ptr<PipeWireSource>, std::string> PipeWireSource::open(SignalSender wake) {
    auto failed = [] { return unexpected(std::string(PIPEWIRE_UNAVAILABLE_TEXT)); };
    if (!pipewire_library_loaded()) return failed();
    ensure_pipewire_initialised();

    std::unique_ptr<PipeWireSource> source(new PipeWireSource(std::move(wake)));
    source->loop_ = pw_thread_loop_new(PIPEWIRE_THREAD_NAME, nullptr);
    if (!source->loop_) return failed();
    pw_loop* loop = pw_thread_loop_get_loop(source->loop_);
    // The context starts its data loop's thread, as starting the thread
    // loop starts its own; neither says whether a refused thread is why it
    // failed, so a thread of our own is tried.
    source->context_ = pw_context_new(loop, nullptr, 0);
    if (!source->context_) {
        ensure_threads_can_start();
        return failed();
    }
    if (std::optional<SocketPlace> place =
            pipewire_socket_place([](const char* name) -> const char* { return std::getenv(name); })) {
        source->socket_watch_ = std::make_unique<SocketWatch>(std::move(*place));
    }
    if (pw_thread_loop_start(source->loop_) < 0) {
        ensure_threads_can_start();
        return failed();
    }

    ThreadLoopLock lock(source->loop_);
    source->retry_timer_ = pw_loop_add_timer(loop, PipeWireCallbacks::retry_timer, source.get());
    if (!source->retry_timer_) return failed();
    if (source->socket_watch_ && source->socket_watch_->fd() >= 0) {
        source->socket_source_ = pw_loop_add_io(loop, source->socket_watch_->fd(), SPA_IO_IN, false,
                                                PipeWireCallbacks::socket_io, source.get());
    }
    if (!source->connect()) return failed();

    timespec deadline{};
    pw_thread_loop_get_time(
        source->loop_, &deadline,
        std::chrono::duration_cast<std::chrono::nanoseconds>(PIPEWIRE_OPEN_TIMEOUT).count());
    while (source->sync_round_ < 2 && !source->lost_) {
        if (pw_thread_loop_timed_wait_full(source->loop_, &deadline) < 0) break;
    }
    if (source->sync_round_ < 2 || source->lost_) return failed();
    source->announced_ = source->graph_.captures();
    source->opened_ = true;
    return source;
}

PipeWireSource::~PipeWireSource() {
    if (loop_) {
        {
            ThreadLoopLock lock(loop_);
            disconnect();
            pw_loop* loop = pw_thread_loop_get_loop(loop_);
            if (socket_source_) pw_loop_destroy_source(loop, socket_source_);
            if (retry_timer_) pw_loop_destroy_source(loop, retry_timer_);
        }
        pw_thread_loop_stop(loop_);
    }
    socket_watch_.reset();
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

ActivitySnapshot PipeWireSource::snapshot() {
    ActivitySnapshot snapshot;
    std::map<std::uint32_t, CaptureGraph::Origin> origins;
    {
        ThreadLoopLock lock(loop_);
        snapshot.apps = announced_;
        if (find_responsible_) origins = graph_.capture_origins();
    }
    snapshot.active = !snapshot.apps.empty();
    if (find_responsible_) {
        for (AppInfo& app : snapshot.apps) {
            auto origin = origins.find(app.pid);
            app.responsible = origin == origins.end()
                                  ? ProcessIdentity{app.pid, app.appId, app.name}
                                  : responsible_identity(app, origin->second.app_id_given);
        }
        std::sort(snapshot.apps.begin(), snapshot.apps.end());
    }
    return snapshot;
}

ProcessIdentity PipeWireSource::responsible_identity(const AppInfo& app, bool app_id_given) {
    const std::uint32_t pid = topmost_same_executable_ancestor(app.pid, ProcProcessTree{});
    if (pid == app.pid) return ProcessIdentity{app.pid, app.appId, app.name};
    // Its name as a capture's is told, from /proc; an application's id is
    // shared by the processes that run its executable.
    ProcessIdentity responsible{pid, {}, decode_utf8_lossy(read_process_names(pid).command.value_or(""))};
    responsible.appId = app_id_given ? app.appId : responsible.name;
    return responsible;
}

std::optional<std::chrono::milliseconds> PipeWireSource::poll_interval(const ActivitySnapshot&) const {
    return std::nullopt;
}

PipeWireSource::Stats PipeWireSource::stats() {
    ThreadLoopLock lock(loop_);
    Stats stats = stats_;
    stats.bound_proxies = bound_nodes_.size() + bound_clients_.size();
    stats.running_streams = graph_.running_streams();
    stats.waiting_for_socket = !core_ && tries_ >= RECONNECT_TRIES && socket_watch_ && socket_watch_->armed();
    return stats;
}

bool PipeWireSource::connect() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return false;
    pw_core_add_listener(core_, core_listener_.arm(), &PipeWireCallbacks::CORE, this);
    auto* registry = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry) {
        disconnect();
        return false;
    }
    registry_.adopt(reinterpret_cast<pw_proxy*>(registry));
    pw_registry_add_listener(registry, registry_.events().arm(), &PipeWireCallbacks::REGISTRY, this);
    // Two round trips: the first brings every global (and sends our binds),
    // the second the bound objects' info; then the connection has settled.
    sync_round_ = 0;
    sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    stats_.connected = true;
    ++stats_.connections;
    return true;
}

void PipeWireSource::disconnect() {
    bound_nodes_.clear();
    bound_clients_.clear();
    client_serials_.clear();
    registry_.reset();
    core_listener_.remove();
    if (core_) pw_core_disconnect(std::exchange(core_, nullptr));
    graph_.clear();
    lost_ = false;
    sync_round_ = 0;
    stats_.connected = false;
}

void PipeWireSource::on_core_error(std::uint32_t id, int) {
    // An error on a bound object (one removed before our bind arrived)
    // narrows nothing; one on the core itself means the connection is gone.
    if (id == PW_ID_CORE) connection_lost(std::chrono::nanoseconds(0));
}

void PipeWireSource::connection_lost(std::chrono::nanoseconds pause) {
    if (lost_) return;
    lost_ = true;
    pw_thread_loop_signal(loop_, false);  // an open that waits gives up
    // The core is still dispatching this callback: let go of it from the
    // timer instead.
    schedule_retry(pause);
}

void PipeWireSource::schedule_retry(std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds(0)) delay = std::chrono::nanoseconds(1);  // zero would disarm
    timespec value{};
    value.tv_sec = static_cast<time_t>(delay.count() / 1'000'000'000);
    value.tv_nsec = static_cast<long>(delay.count() % 1'000'000'000);
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_timer_, &value, nullptr, false);
}

void PipeWireSource::retry() {
    if (lost_) {
        bool settled = sync_round_ >= 2;
        disconnect();
        announce_if_changed();
        if (settled) {
            tries_ = 0;  // it worked: try again at once
        } else if (tries_ > 0) {
            wait_before_next_try();  // a daemon that takes connections and dies: not in a tight loop
            return;
        }
    }
    if (core_) return;
    // Watch before trying, so that a socket made in between is not missed.
    if (socket_watch_) socket_watch_->arm();
    ++tries_;
    if (connect()) return;  // the tries start afresh once it settles
    wait_before_next_try();
}

void PipeWireSource::wait_before_next_try() {
    // The socket's return cuts the pause short; the timer is for a try that
    // failed here, after which the socket may never be made again.
    if (socket_watch_) socket_watch_->arm();
    schedule_retry(reconnect_delay(tries_));
}

void PipeWireSource::socket_event() {
    if (!socket_watch_ || !socket_watch_->socket_appeared() || core_) return;
    tries_ = 0;
    schedule_retry(std::chrono::nanoseconds(0));
}

void PipeWireSource::announce_if_changed() {
    // A connection still listing its graph has not told the daemon's state.
    if (!opened_ || (core_ && sync_round_ < 2)) return;
    std::vector<AppInfo> now = graph_.captures();
    if (now == announced_) return;
    announced_ = std::move(now);
    wake_.send(Signal::wake);
    ++stats_.wakes;
}

void PipeWireSource::on_core_done(std::uint32_t id, int seq) {
    if (id != PW_ID_CORE || seq != sync_seq_ || sync_round_ >= 2) return;
    if (++sync_round_ == 1) {
        sync_seq_ = pw_core_sync(core_, PW_ID_CORE, sync_seq_);
        return;
    }
    tries_ = 0;
    if (socket_watch_) socket_watch_->disarm();
    pw_thread_loop_signal(loop_, false);  // open waits for this
    announce_if_changed();
}

void PipeWireSource::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (!type || !props) return;
    std::uint64_t serial = parse_number<std::uint64_t>(lookup(props, PW_KEY_OBJECT_SERIAL)).value_or(0);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        // A JACK client's node has no class: what it does tells.
        const char* given_class = lookup(props, PW_KEY_MEDIA_CLASS);
        std::string_view media_class = given_class ? given_class : "";
        if (is_recorder_class(media_class)) {
            std::optional<std::uint32_t> client =
                parse_number<std::uint32_t>(lookup(props, PW_KEY_CLIENT_ID));
            graph_.add_node(id, serial, std::string(media_class), client);
            // Other nodes are bound once a microphone feeds them.
            if (media_class == CAPTURE_STREAM_CLASS) bind_node(id, serial, client);
        } else if (is_source_class(media_class)) {
            graph_.add_node(id, serial, std::string(media_class), std::nullopt);
        } else {
            return;
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        std::optional<std::uint32_t> output =
            parse_number<std::uint32_t>(lookup(props, PW_KEY_LINK_OUTPUT_NODE));
        std::optional<std::uint32_t> input =
            parse_number<std::uint32_t>(lookup(props, PW_KEY_LINK_INPUT_NODE));
        if (!output || !input) return;
        graph_.add_link(id, serial, *output, *input);
        if (graph_.is_source(*output)) bind_fed_node(*input);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        client_serials_[id] = serial;
        graph_.set_client(id, serial, client_properties(props));
    } else {
        return;
    }
    announce_if_changed();
}

void PipeWireSource::on_global_remove(std::uint32_t id) {
    auto node = bound_nodes_.find(id);
    std::optional<std::uint32_t> client = node != bound_nodes_.end() ? node->second->client : std::nullopt;
    bound_nodes_.erase(id);
    bound_clients_.erase(id);
    client_serials_.erase(id);
    graph_.remove(id);
    if (client) release_client_if_unused(*client);
    announce_if_changed();
}

void PipeWireSource::on_node_info(BoundNode& node, const pw_node_info* info) {
    if (!info || !same_object(info->props, node.serial)) return;
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
        graph_.set_node_running(node.id, node.serial, info->state == PW_NODE_STATE_RUNNING);
    }
    announce_if_changed();
}

void PipeWireSource::on_client_info(BoundClient& client, const pw_client_info* info) {
    if (!info || !info->props || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
    if (!same_object(info->props, client.serial)) return;
    graph_.set_client(client.id, client.serial, client_properties(info->props));
    announce_if_changed();
}

void PipeWireSource::bind_node(std::uint32_t id, std::uint64_t serial, std::optional<std::uint32_t> client) {
    auto* registry = reinterpret_cast<pw_registry*>(registry_.get());
    auto* proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!proxy) return;
    auto node = std::make_unique<BoundNode>();
    node->owner = this;
    node->id = id;
    node->serial = serial;
    node->client = client;
    node->proxy.adopt(proxy);
    pw_node_add_listener(reinterpret_cast<pw_node*>(proxy), node->proxy.events().arm(),
                         &PipeWireCallbacks::NODE, node.get());
    bound_nodes_[id] = std::move(node);
    if (client) bind_client(*client);
}

void PipeWireSource::bind_fed_node(std::uint32_t id) {
    if (bound_nodes_.count(id)) return;
    std::optional<CaptureGraph::Recorder> node = graph_.recorder(id);
    if (node) bind_node(id, node->serial, node->client_id);
}

void PipeWireSource::bind_client(std::uint32_t id) {
    if (bound_clients_.count(id)) return;
    auto serial = client_serials_.find(id);
    if (serial == client_serials_.end()) return;
    auto* registry = reinterpret_cast<pw_registry*>(registry_.get());
    auto* proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!proxy) return;
    auto client = std::make_unique<BoundClient>();
    client->owner = this;
    client->id = id;
    client->serial = serial->second;
    client->proxy.adopt(proxy);
    pw_client_add_listener(reinterpret_cast<pw_client*>(proxy), client->proxy.events().arm(),
                           &PipeWireCallbacks::CLIENT, client.get());
    bound_clients_[id] = std::move(client);
}

void PipeWireSource::release_client_if_unused(std::uint32_t id) {
    for (const auto& [node_id, node] : bound_nodes_) {
        if (node->client == id) return;
    }
    bound_clients_.erase(id);
}

}  // namespace sidecar
