/*
 * Checks how a graph of nodes, clients and links decides which programs are recording from a
 * microphone, by feeding it hand-made add, set and remove calls. The fixture wires one client's
 * stream to a microphone but leaves it stopped, so a test can change one thing and compare
 * captures() with the single entry it expects. Tests that try several variants do so on a copy of
 * the fixture's graph, so that no variant sees what another did. The last test needs no streams:
 * it fills a graph with clients alone and looks at the origins by pid.
 */
#include "platform/linux/capture_graph.h"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

// The match is on whole path parts: "Audio/Source/Virtual" lies below "Audio/Source", while
// "Audio/SourceX" merely begins with the same letters and is refused.
TEST(IsSourceClass, AudioSourceAndBelow) {
    EXPECT_TRUE(is_source_class("Audio/Source"));
    EXPECT_TRUE(is_source_class("Audio/Source/Virtual"));
    EXPECT_FALSE(is_source_class("Audio/Sink"));
    EXPECT_FALSE(is_source_class("Audio/SourceX"));
    EXPECT_FALSE(is_source_class("Audio/Duplex"));
    EXPECT_FALSE(is_source_class("Video/Source"));
    EXPECT_FALSE(is_source_class("Stream/Output/Audio"));
    EXPECT_FALSE(is_source_class(""));
}

// The pid is text here and a number in AppInfo. Since only the binary is named, its name is what
// rec() expects in both text fields.
ClientProperties client(const char* pid, const char* binary) {
    ClientProperties p;
    p.sec_pid = pid;
    p.process_binary = binary;
    return p;
}

// A microphone (id 10), a sink (11), a client (20, pid 500) with a capture
// stream (30) linked from the microphone by link 40.
class CaptureGraphTest : public ::testing::Test {
protected:
    // The first number is the id and the second the serial, which tells two holders of the same id
    // apart. The link comes last because a link joins nothing if its source node is unknown when
    // it is added.
    void SetUp() override {
        graph.add_node(10, 110, "Audio/Source", std::nullopt);
        graph.add_node(11, 111, "Audio/Sink", std::nullopt);
        graph.set_client(20, 120, client("500", "rec"));
        graph.add_node(30, 130, std::string(CAPTURE_STREAM_CLASS), 20);
        graph.add_link(40, 140, 10, 30);
    }

    static std::vector<AppInfo> rec(std::uint32_t pid = 500) { return {AppInfo{pid, "rec", "rec"}}; }

    CaptureGraph graph;
};

TEST_F(CaptureGraphTest, ARunningLinkedStreamIsACapture) {
    EXPECT_TRUE(graph.captures().empty()) << "not running yet";
    graph.set_node_running(30, 130, true);
    EXPECT_EQ(graph.captures(), rec());
    EXPECT_EQ(graph.running_streams(), 1u);
    graph.set_node_running(30, 130, false);
    EXPECT_TRUE(graph.captures().empty());
}

TEST_F(CaptureGraphTest, WhatEndsACapture) {
    struct Case {
        const char* what;
        void (*change)(CaptureGraph&);
    };
    const Case cases[] = {
        {"the link goes", [](CaptureGraph& g) { g.remove(40); }},
        {"the microphone goes", [](CaptureGraph& g) { g.remove(10); }},
        {"the stream goes", [](CaptureGraph& g) { g.remove(30); }},
        {"the client goes", [](CaptureGraph& g) { g.remove(20); }},
        {"everything goes", [](CaptureGraph& g) { g.clear(); }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, and the capture is asserted before the change, so an
        // empty list afterwards can only come from that change.
        CaptureGraph copy = graph;
        copy.set_node_running(30, 130, true);
        ASSERT_EQ(copy.captures(), rec());
        c.change(copy);
        EXPECT_TRUE(copy.captures().empty()) << c.what;
    }
}

TEST_F(CaptureGraphTest, AStreamFedBySinkMonitorIsNoCapture) {
    graph.remove(40);
    graph.add_link(41, 141, 11, 30);
    graph.set_node_running(30, 130, true);
    EXPECT_TRUE(graph.captures().empty());
    // The stream still counts as running: this figure does not depend on what feeds it, whereas
    // captures() does.
    EXPECT_EQ(graph.running_streams(), 1u);
    // One microphone among several links into the stream is enough.
    graph.add_link(42, 142, 10, 30);  // and now the microphone too
    EXPECT_EQ(graph.captures(), rec());
}

TEST_F(CaptureGraphTest, AnUnknownEndOfALinkIsNotRecorded) {
    graph.remove(40);
    graph.add_link(40, 140, 99, 30);  // from a node not recorded (a playback stream, say)
    graph.set_node_running(30, 130, true);
    // The ends of a link are looked up when it is added, so a microphone that takes id 99 later
    // does not turn link 40 into one from a microphone.
    graph.add_node(99, 199, "Audio/Source", std::nullopt);  // the id now names a microphone
    EXPECT_TRUE(graph.captures().empty()) << "the link joined nothing";
}

TEST_F(CaptureGraphTest, AReusedIdDoesNotJoinANewNodeToAnOldLink) {
    graph.set_node_running(30, 130, true);
    graph.remove(10);
    // Link 40 was never removed by itself, but it belonged to the node with serial 110. The
    // newcomer has serial 150 and must not inherit it.
    graph.add_node(10, 150, "Audio/Source", std::nullopt);  // id 10 again, another microphone
    EXPECT_TRUE(graph.captures().empty());
}

TEST_F(CaptureGraphTest, UpdatesForAnotherSerialAreIgnored) {
    graph.set_node_running(30, 999, true);
    EXPECT_TRUE(graph.captures().empty());
    graph.set_node_running(30, 130, true);
    // Client 20 was recorded with serial 120, so this update is dropped and the capture keeps pid
    // 500.
    graph.set_client(20, 999, client("666", "other"));
    EXPECT_EQ(graph.captures(), rec());
    // With the right serial the client is updated in place, and the stream that is already running
    // reports the new pid at once.
    graph.set_client(20, 120, client("501", "rec"));
    EXPECT_EQ(graph.captures(), rec(501));
}

// Streams 31 and 32 both run and are fed by the microphone, but one has no client and the other's
// client has no pid. They therefore raise running_streams() to 3 while captures() still holds one
// entry.
TEST_F(CaptureGraphTest, ACaptureWithoutPidOrClientIsLeftOut) {
    graph.set_node_running(30, 130, true);
    graph.add_node(31, 131, std::string(CAPTURE_STREAM_CLASS), std::nullopt);
    graph.add_link(43, 143, 10, 31);
    graph.set_node_running(31, 131, true);
    graph.set_client(21, 121, ClientProperties{});
    graph.add_node(32, 132, std::string(CAPTURE_STREAM_CLASS), 21);
    graph.add_link(44, 144, 10, 32);
    graph.set_node_running(32, 132, true);
    EXPECT_EQ(graph.captures(), rec());
    EXPECT_EQ(graph.running_streams(), 3u);
}

TEST_F(CaptureGraphTest, EveryCaptureIsListedInOrder) {
    graph.set_node_running(30, 130, true);
    graph.set_client(21, 121, client("400", "b"));
    graph.add_node(31, 131, std::string(CAPTURE_STREAM_CLASS), 21);
    graph.add_link(41, 141, 10, 31);
    graph.set_node_running(31, 131, true);
    graph.add_node(32, 132, std::string(CAPTURE_STREAM_CLASS), 20);  // a second stream of pid 500
    graph.add_link(42, 142, 10, 32);
    graph.set_node_running(32, 132, true);
    // Pid 400 comes first although its stream was added after the first one of pid 500, and the
    // two streams of pid 500 give two equal entries instead of being merged.
    EXPECT_EQ(graph.captures(),
              (std::vector<AppInfo>{{400, "b", "b"}, {500, "rec", "rec"}, {500, "rec", "rec"}}));
    EXPECT_EQ(graph.streams_of_client(20), 2u);
    EXPECT_EQ(graph.stream_client(32), std::optional<std::uint32_t>(20));
    EXPECT_EQ(graph.stream_client(10), std::nullopt);
}

// The two flags differ in the second case: a node fed by a sink's monitor captures nothing now,
// yet it is still a possible recorder. Sinks, duplex devices and sources are neither, even when
// the microphone feeds them.
TEST_F(CaptureGraphTest, WhatANodeDoesMakesItACaptureNotItsClass) {
    struct Case {
        const char* what;
        const char* media_class;
        std::uint32_t fed_from;
        bool capture;
        bool recorder;  // may record: a program's node
    };
    const Case cases[] = {
        {"a JACK client's node (no class) fed by the microphone", "", 10, true, true},
        {"a JACK client's node fed by a sink's monitor", "", 11, false, true},
        {"another kind of stream fed by the microphone", "Stream/Duplex/Audio", 10, true, true},
        {"a sink fed by the microphone (played straight through)", "Audio/Sink", 10, false, false},
        {"a duplex device fed by the microphone", "Audio/Duplex", 10, false, false},
        {"a source fed by another", "Audio/Source/Virtual", 10, false, false},
    };
    for (const Case& c : cases) {
        CaptureGraph copy = graph;
        // The node belongs to client 20, so a capture shows up as rec(). The fixture's own stream
        // 30 is not running and adds nothing to the list.
        copy.add_node(50, 150, c.media_class, 20);
        copy.add_link(51, 151, c.fed_from, 50);
        copy.set_node_running(50, 150, true);
        EXPECT_EQ(copy.captures(), c.capture ? rec() : std::vector<AppInfo>{}) << c.what;
        EXPECT_EQ(copy.recorder(50).has_value(), c.recorder) << c.what;
    }
    graph.add_node(50, 150, "", 20);
    graph.add_link(51, 151, 10, 50);
    EXPECT_TRUE(graph.captures().empty()) << "not running yet";
    EXPECT_TRUE(graph.is_source(10));
    EXPECT_FALSE(graph.is_source(50));
}

// Where a capture's responsible process can be looked for: not from a pid
// that is only a sandboxed client's own word; the application's id, where
// the client has one, is carried up to the ancestors.
TEST(CaptureOrigins, WhichPidsCanBeWalkedAndWhoseAppIdIsTheApplications) {
    ClientProperties native = client("500", "rec");
    ClientProperties own_id = client("501", "rec");
    own_id.application_id = "org.example.Recorder";
    ClientProperties flatpak = client("502", "rec");
    flatpak.portal_app_id = "org.example.Sandboxed";
    ClientProperties relayed;
    relayed.sec_pid = "50";
    // For a relayed client the pid that counts is process_id, not the relay's sec_pid: the
    // expected map has 503 and no 50.
    relayed.client_api = std::string(PULSE_RELAY_API);
    relayed.process_id = "503";
    relayed.process_binary = "parecord";
    ClientProperties relayed_from_sandbox = relayed;
    // Pid 7 comes from inside a sandbox, so it must be absent from the origins.
    relayed_from_sandbox.process_id = "7";
    relayed_from_sandbox.portal_app_id = "org.example.Pulse";

    CaptureGraph graph;
    graph.set_client(20, 120, native);
    graph.set_client(21, 121, own_id);
    graph.set_client(22, 122, flatpak);
    graph.set_client(23, 123, relayed);
    graph.set_client(24, 124, relayed_from_sandbox);
    const std::map<std::uint32_t, CaptureGraph::Origin> origins = graph.capture_origins();
    // Comparing whole maps also catches a pid that is missing or should not be there, not just a
    // wrong flag.
    std::map<std::uint32_t, bool> app_id_given;
    for (const auto& [pid, origin] : origins) app_id_given[pid] = origin.app_id_given;
    EXPECT_EQ(app_id_given,
              (std::map<std::uint32_t, bool>{{500, false}, {501, true}, {502, true}, {503, false}}));
}

}  // namespace
}  // namespace sidecar
