// A private PipeWire and WirePlumber for one test, run by our
// tests/linux/pipewire-session script in a fresh temporary directory
// ("serve" mode): the daemons stop when the object goes, or when the test
// process dies (the script sees its input end). Also starts the real
// recording clients the tests watch.
//
// Used by one test thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "linux/child_process.h"

namespace sidecar::testing {

inline constexpr const char* TEST_MICROPHONE = "sidecar-test-mic";
inline constexpr const char* TEST_SINK = "sidecar-test-sink";

class PipeWireSession {
public:
    PipeWireSession();
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Whether both daemons came up; else why not (the daemons' logs).
    bool ready() const { return ready_; }
    std::string logs() const;

    const std::filesystem::path& directory() const { return directory_; }
    // XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_STATE_HOME and HOME of the session.
    std::map<std::string, std::string> environment() const;
    // Sets them in this process (call before any PipeWire thread runs).
    void enter() const;

    bool stop_pipewire();
    bool start_pipewire();
    // PipeWire's PulseAudio server, for clients of the PulseAudio interface.
    bool start_pulse();

    // pw-record into /dev/null from the test microphone, or from the test
    // sink's monitor.
    std::unique_ptr<ChildProcess> record_microphone() const;
    std::unique_ptr<ChildProcess> record_sink_monitor() const;
    // parecord into /dev/null from the test microphone, through start_pulse's
    // server.
    std::unique_ptr<ChildProcess> record_microphone_through_pulse() const;
    // arecord into /dev/null through PipeWire's ALSA plugin (its default
    // source, the test microphone).
    std::unique_ptr<ChildProcess> record_microphone_through_alsa() const;
    // jack_capture into /dev/null through PipeWire's JACK library (pw-jack),
    // its port connected to the test microphone, or to the test sink's
    // monitor.
    std::unique_ptr<ChildProcess> record_microphone_through_jack() const;
    std::unique_ptr<ChildProcess> record_sink_monitor_through_jack() const;

private:
    bool command(const std::string& line);

    std::filesystem::path directory_;
    std::unique_ptr<ChildProcess> script_;
    bool ready_ = false;
};

// A fresh empty directory under the system's temporary one, removed with
// everything in it when the object goes.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace sidecar::testing
