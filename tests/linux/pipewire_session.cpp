#include "linux/pipewire_session.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace sidecar::testing {

namespace {

std::filesystem::path make_temp_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-pw-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TempDirectory::TempDirectory() : path_(make_temp_directory()) {}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

PipeWireSession::PipeWireSession() : directory_(make_temp_directory()) {
    if (directory_.empty()) return;
    script_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SIDECAR_PIPEWIRE_SESSION, "serve", directory_.string()},
        ChildOptions{{}, true, (directory_ / "session.log").string()});
    std::optional<std::string> first = script_->next_line();
    ready_ = first && *first == "ready";
}

PipeWireSession::~PipeWireSession() {
    if (script_) {
        script_->close_input();  // the script stops both daemons and exits
        if (!script_->wait_exit()) script_->stop(SIGTERM);
    }
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::string PipeWireSession::logs() const {
    std::string text;
    for (const char* name : {"session.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
        text += std::string("== ") + name + "\n" + read_file(directory_ / name);
    }
    return text;
}

std::map<std::string, std::string> PipeWireSession::environment() const {
    return {{"XDG_RUNTIME_DIR", (directory_ / "run").string()},
            {"XDG_CONFIG_HOME", (directory_ / "config").string()},
            {"XDG_STATE_HOME", (directory_ / "state").string()},
            {"HOME", (directory_ / "home").string()}};
}

void PipeWireSession::enter() const {
    for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        unsetenv(name);
    }
}

bool PipeWireSession::command(const std::string& line) {
    if (!script_ || !script_->write_line(line)) return false;
    std::optional<std::string> answer = script_->next_line();
    return answer && *answer == "ok";
}

bool PipeWireSession::stop_pipewire() {
    return command("stop-pipewire");
}
bool PipeWireSession::start_pipewire() {
    return command("start-pipewire");
}
bool PipeWireSession::start_pulse() {
    return command("start-pulse");
}

std::unique_ptr<ChildProcess> PipeWireSession::record_microphone() const {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"pw-record", "--target", TEST_MICROPHONE, "/dev/null"},
        ChildOptions{environment(), false, {}});
}

std::unique_ptr<ChildProcess> PipeWireSession::record_microphone_through_pulse() const {
    std::map<std::string, std::string> environment = this->environment();
    environment["PULSE_SERVER"] = "unix:" + (directory_ / "run" / "pulse" / "native").string();
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"parecord", "--device", TEST_MICROPHONE, "/dev/null"},
        ChildOptions{environment, false, {}});
}

std::unique_ptr<ChildProcess> PipeWireSession::record_microphone_through_alsa() const {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"arecord", "-q", "-D", "pipewire", "-f", "S16_LE", "-c", "1", "-r", "48000",
                                 "/dev/null"},
        ChildOptions{environment(), false, {}});
}

namespace {

// JACK names a port "node description:port name".
std::unique_ptr<ChildProcess> jack_capture(const std::map<std::string, std::string>& environment,
                                           const std::string& port) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"pw-jack", "jack_capture", "--daemon", "--channels", "1", "--port", port,
                                 "/dev/null"},
        ChildOptions{environment, false, {}});
}

}  // namespace

std::unique_ptr<ChildProcess> PipeWireSession::record_microphone_through_jack() const {
    return jack_capture(environment(), "Sidecar test microphone:capture_MONO");
}

std::unique_ptr<ChildProcess> PipeWireSession::record_sink_monitor_through_jack() const {
    return jack_capture(environment(), "Sidecar test speakers:monitor_FL");
}

std::unique_ptr<ChildProcess> PipeWireSession::record_sink_monitor() const {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"pw-record", "-P", "{ stream.capture.sink = true }", "--target", TEST_SINK,
                                 "/dev/null"},
        ChildOptions{environment(), false, {}});
}

}  // namespace sidecar::testing
