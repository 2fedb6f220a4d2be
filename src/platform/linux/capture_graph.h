// CaptureGraph: what the PipeWire source knows of the daemon's graph, and
// the answer it gives: which clients capture from a microphone now.
//
// A capture is told by what a node does, not by what it calls itself: a
// node that may record (one of a program: a stream, media.class
// "Stream/..."; or a node of no class, as a JACK client's is) that runs
// and that a link feeds from a node whose class is "Audio/Source" or below
// it ("Audio/Source/Virtual" and the like). A node that records a sink's
// monitor is fed by an "Audio/Sink" node and is not one; devices (classes
// "Audio/...", "Video/...", "Midi/...") record nothing. Each capture is
// reported once per node, with the identity of its client (client.id), so a
// client with two capturing nodes is listed twice, as a process with two
// process objects is elsewhere.
//
// Objects are recorded under their registry id, which links and client.id
// refer to, together with their object.serial, which is never reused: a
// link remembers the serials of its two nodes as they were when it came, so
// an id that is reused later never joins a new node to an old link, and an
// update whose serial does not match the record is ignored.
//
// A client's identity (client_identity.h) is worked out when its
// properties come, with /proc read then, and kept while the client stays:
// its process is the same for as long as it is connected.
//
// Not thread-safe: the PipeWire source touches it only under its thread
// loop's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/activity_source.h"
#include "platform/linux/client_identity.h"

namespace sidecar {

inline constexpr std::string_view CAPTURE_STREAM_CLASS = "Stream/Input/Audio";

// Whether a node of this media.class is a microphone: "Audio/Source" and
// every class below it.
bool is_source_class(std::string_view media_class);

// Whether a node of this media.class is a program's, which may record: no
// class at all, or a stream's ("Stream/...").
bool is_recorder_class(std::string_view media_class);

class CaptureGraph {
public:
    // Without a reader, identities come from the client properties alone.
    explicit CaptureGraph(ProcessNamesReader read_names = nullptr) : read_names_(read_names) {}

    void add_node(std::uint32_t id, std::uint64_t serial, std::string media_class,
                  std::optional<std::uint32_t> client_id);
    // Ignored unless id holds a node with this serial.
    void set_node_running(std::uint32_t id, std::uint64_t serial, bool running);

    // Recorded only between two nodes the graph holds: no other link can
    // feed a capture from a microphone.
    void add_link(std::uint32_t id, std::uint64_t serial, std::uint32_t output_node,
                  std::uint32_t input_node);

    // A client's properties: those of its registry global first, all of
    // them once its info comes. Ignored for a known id of another serial.
    void set_client(std::uint32_t id, std::uint64_t serial, ClientProperties properties);

    // Forgets whatever id holds.
    void remove(std::uint32_t id);
    void clear();

    bool is_source(std::uint32_t id) const;
    // The node at id, where it may record.
    struct Recorder {
        std::uint64_t serial = 0;
        std::optional<std::uint32_t> client_id;
    };
    std::optional<Recorder> recorder(std::uint32_t id) const;
    // The client.id of the node at id, if it is a capture stream.
    std::optional<std::uint32_t> stream_client(std::uint32_t id) const;
    // How many capture streams name this client.
    std::size_t streams_of_client(std::uint32_t client_id) const;

    // Capture streams in state running, whatever feeds them.
    std::size_t running_streams() const;

    // The captures now, ascending.
    std::vector<AppInfo> captures() const;

    // What the responsible process of a capture's pid can start from: none
    // where the pid is only a sandboxed client's own word (a pid of its
    // sandbox, not of the host); else whether the capture's appId is the
    // application's (a sandbox's id or the id it gives itself), which its
    // ancestors running the same executable share, rather than a copy of
    // its name.
    struct Origin {
        bool app_id_given = false;
    };
    std::map<std::uint32_t, Origin> capture_origins() const;

private:
    struct Node {
        std::uint64_t serial = 0;
        std::string media_class;
        std::optional<std::uint32_t> client_id;
        bool running = false;
    };
    struct Link {
        std::uint64_t serial = 0;
        std::uint64_t output_serial = 0;
        std::uint64_t input_serial = 0;
    };
    struct Client {
        std::uint64_t serial = 0;
        std::optional<ClientIdentity> identity;
        bool pid_of_sandbox = false;  // a relayed sandboxed client's own word
        bool app_id_given = false;
    };

    std::optional<std::uint64_t> node_serial(std::uint32_t id) const;
    std::set<std::uint64_t> fed_from_source() const;

    ProcessNamesReader read_names_;
    std::map<std::uint32_t, Node> nodes_;
    std::map<std::uint32_t, Link> links_;
    std::map<std::uint32_t, Client> clients_;
};

}  // namespace sidecar
