// PipeWireSource: the ActivitySource of the Linux backend. It follows the
// user's PipeWire daemon (libpipewire-0.3) and answers which clients capture
// from a microphone now (CaptureGraph says what counts).
//
// What it holds: a pw_thread_loop with its context, the core connection, a
// registry listener, and bound proxies only where the registry's global
// properties do not say enough: each "Stream/Input/Audio" node, and each
// other node that may record (a JACK client's, of no class) once a link
// from a microphone feeds it (for their state), and each client that owns
// one of them (for its full properties). Sources, sinks and links are known
// from their registry globals alone. Each proxy is released with its
// listener when its global goes, or its client's last bound node.
//
// Changes are pushed: registry globals coming and going, node info (state)
// and client info. After each one the captures are worked out again, and
// Signal::wake is sent when they differ from those last announced; nothing
// is polled (poll_interval is always none), so an idle graph costs nothing.
//
// A handler that fails (memory ran out) may have missed a change, so it
// is treated as a lost connection: the graph is rebuilt from a new one.
//
// The daemon going away (the core reports an error on itself) empties the
// graph at once: the snapshot is inactive, as nothing can capture through a
// daemon that is gone. The source then reconnects by itself: at once, then
// after 20 ms, doubling up to 1 s, eight quick tries in all; after that the
// pause goes on doubling up to 4 s, for as long as it takes. Beside the
// timer it watches for the socket to be made again (SocketWatch, inotify on
// its directory), which starts a new round of quick tries at once. Neither
// way back is the only one: a try can fail here while the daemon is fine
// (no descriptor, no memory), and then the socket, already there, is never
// made again. A connection counts as made once the daemon has answered two
// round trips; one lost before that (a daemon that takes connections and
// dies) is one more try, so that a daemon in a crash loop is not
// reconnected to in a tight loop. Files made in the socket's directory wake
// the loop thread, never the watcher. Nothing of this reaches the host but
// the events.
//
// What the host hears is only what was seen: the snapshot is the captures
// last announced, and a new connection announces nothing until it has
// settled, so a graph that is still being listed is never reported as the
// daemon's state.
//
// libpipewire's own log is sent nowhere (pipewire_log.h). A thread it
// cannot start (the context's data loop, the thread loop) ends the process
// with status 101, as the watcher's own thread does: open tells that apart
// from other failures by starting a thread itself.
//
// Threads: open runs on the main thread; the source is then used and
// destroyed on the watcher thread. Every PipeWire callback runs on the
// thread loop's thread with its lock held; snapshot takes the same lock.
// Destruction removes every listener, destroys every proxy, disconnects,
// stops the loop thread and only then lets go of the wake sender, so no
// callback runs afterwards.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/activity_source.h"
#include "platform/linux/capture_graph.h"
#include "platform/linux/pipewire_handles.h"
#include "platform/linux/pipewire_socket.h"
#include "platform/linux/process_name.h"
#include "support/expected.h"
#include "support/signal_channel.h"

namespace sidecar {

// What activity.watch answers when there is no PipeWire to follow (none
// running, or it does not answer in time at start).
inline constexpr std::string_view PIPEWIRE_UNAVAILABLE_TEXT =
    "PipeWire wouldn't report changes in microphone use";

// The thread loop's thread, by name (at most 15 bytes, as the kernel keeps).
inline constexpr const char* PIPEWIRE_THREAD_NAME = "sidecar-pw";

// How long opening waits for the daemon to list its graph.
inline constexpr std::chrono::seconds PIPEWIRE_OPEN_TIMEOUT{5};

// The pace of reconnecting after the daemon went away: a round of quick
// tries, then slow ones for as long as it takes.
inline constexpr std::chrono::milliseconds RECONNECT_FIRST_DELAY{20};
inline constexpr std::chrono::milliseconds RECONNECT_LONGEST_QUICK_DELAY{1000};
inline constexpr int RECONNECT_TRIES = 8;
inline constexpr std::chrono::milliseconds RECONNECT_SLOWEST_DELAY{4000};

class PipeWireSource final : public ActivitySource {
public:
    // Connects and waits until the daemon has listed its graph and the
    // bound objects have described themselves, so that the first snapshot
    // is already true. On failure nothing is left behind.
    static Expected<std::unique_ptr<PipeWireSource>, std::string> open(SignalSender wake);

    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;
    ~PipeWireSource() override;

    // In the responsible form each capture also carries the topmost
    // ancestor of its process that runs the same executable
    // (responsible_process.h), read from /proc outside the loop's lock.
    ActivitySnapshot snapshot() override;
    void set_responsible_lookup(bool enabled) override { find_responsible_ = enabled; }
    std::optional<std::chrono::milliseconds> poll_interval(const ActivitySnapshot& snapshot) const override;

    // For tests and measurements.
    struct Stats {
        bool connected = false;
        bool waiting_for_socket = false;  // the quick tries are spent; the socket's return or a slow try
        std::uint64_t connections = 0;    // successful connects, the first included
        std::uint64_t wakes = 0;          // Signal::wake sent
        std::size_t bound_proxies = 0;    // nodes and clients bound now
        std::size_t running_streams = 0;  // capture streams running, wherever they record from
    };
    Stats stats();

private:
    struct BoundNode;
    struct BoundClient;

    explicit PipeWireSource(SignalSender wake);

    // The topmost ancestor of app's process that runs the same executable,
    // named from /proc, with app's own appId where that is the
    // application's, else a copy of its name.
    static ProcessIdentity responsible_identity(const AppInfo& app, bool app_id_given);

    // Loop thread (or under the lock).
    bool connect();
    void disconnect();
    // Drops the connection and starts again after pause.
    void connection_lost(std::chrono::nanoseconds pause);
    void schedule_retry(std::chrono::nanoseconds delay);
    void retry();
    void wait_before_next_try();
    void socket_event();
    void announce_if_changed();

    void on_global(std::uint32_t id, const char* type, const spa_dict* props);
    void on_global_remove(std::uint32_t id);
    void on_node_info(BoundNode& node, const pw_node_info* info);
    void on_client_info(BoundClient& client, const pw_client_info* info);
    void on_core_done(std::uint32_t id, int seq);
    void on_core_error(std::uint32_t id, int res);

    void bind_node(std::uint32_t id, std::uint64_t serial, std::optional<std::uint32_t> client);
    void bind_fed_node(std::uint32_t id);
    void bind_client(std::uint32_t id);
    void release_client_if_unused(std::uint32_t id);

    friend struct PipeWireCallbacks;

    SignalSender wake_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    std::unique_ptr<SocketWatch> socket_watch_;
    spa_source* retry_timer_ = nullptr;
    spa_source* socket_source_ = nullptr;

    pw_core* core_ = nullptr;
    ListenerHook core_listener_;
    OwnedProxy registry_;
    std::map<std::uint32_t, std::unique_ptr<BoundNode>> bound_nodes_;
    std::map<std::uint32_t, std::unique_ptr<BoundClient>> bound_clients_;
    std::map<std::uint32_t, std::uint64_t> client_serials_;  // every client global now
    CaptureGraph graph_{read_process_names};
    std::vector<AppInfo> announced_;

    bool opened_ = false;            // announcements start once open has returned
    bool find_responsible_ = false;  // the watcher thread's alone
    bool lost_ = false;
    int tries_ = 0;
    int sync_seq_ = -1;
    int sync_round_ = 0;  // 2 once the graph and the bound objects' info are in: settled
    Stats stats_;
};

}  // namespace sidecar
