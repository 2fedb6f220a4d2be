// sidecar-sim: the sidecar's own request loop, watcher and window lookup,
// running on a simulated machine that a scenario file sets up and a control
// channel changes while the host talks to it.
//
//     sidecar-sim SCENARIO.json [--control FIFO | --control-fd N]
//
// Requests and replies go over standard input and output exactly as with
// the sidecar. A bad scenario (or bad arguments) gets one message on
// standard error and exit status 2 before any request is read; at the end
// of standard input the process exits with status 0. docs/simulator.md has
// the formats.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/request_loop.h"
#include "sim/control_channel.h"
#include "sim/scenario.h"

namespace {

using sidecar::sim::report;

constexpr int BAD_USE = 2;
constexpr int FATAL = 101;

constexpr const char* USAGE =
    "usage: sidecar-sim SCENARIO.json [--control FIFO | --control-fd N]\n"
    "  Runs the sidecar on the machine that SCENARIO.json describes.\n"
    "  --control FIFO   read control commands from the named pipe FIFO (see mkfifo)\n"
    "  --control-fd N   read control commands from the inherited descriptor N\n"
    "  See docs/simulator.md for the scenario and command formats.\n";

struct Options {
    std::string scenario;
    std::optional<std::string> control_path;
    std::optional<int> control_fd;
    bool help = false;
};

// The arguments, or the reason they cannot be used.
sidecar::Expected<Options, std::string> parse_arguments(int argc, char** argv) {
    Options options;
    bool have_scenario = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--control" || arg == "--control-fd") {
            if (options.control_path || options.control_fd)
                return sidecar::unexpected(std::string("more than one control channel"));
            if (i + 1 == argc) return sidecar::unexpected(std::string(arg) + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--control") {
                options.control_path = value;
            } else {
                char* end = nullptr;
                errno = 0;
                const long fd = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > 1 << 20) {
                    return sidecar::unexpected("--control-fd needs a descriptor number, not \"" + value +
                                               "\"");
                }
                options.control_fd = static_cast<int>(fd);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return sidecar::unexpected("unknown option " + std::string(arg));
        } else if (have_scenario) {
            return sidecar::unexpected(std::string("more than one scenario file"));
        } else {
            options.scenario = arg;
            have_scenario = true;
        }
    }
    if (!have_scenario && !options.help) return sidecar::unexpected(std::string("no scenario file"));
    return options;
}

// The whole file, or the reason it cannot be read.
sidecar::Expected<std::string, std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sidecar::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return sidecar::unexpected(reason);
        } else {
            break;
        }
    }
    ::close(fd);
    return text;
}

// The control descriptor, or the reason there is none.
sidecar::Expected<int, std::string> open_control(const Options& options) {
    if (options.control_fd) {
        const int fd = *options.control_fd;
        if (fd <= STDERR_FILENO)
            return sidecar::unexpected("--control-fd " + std::to_string(fd) +
                                       ": 0, 1 and 2 are the sidecar's own");
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            return sidecar::unexpected("--control-fd " + std::to_string(fd) + ": " + std::strerror(errno));
        }
        return fd;
    }
    const std::string& path = *options.control_path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return sidecar::unexpected(path + ": " + std::strerror(errno));
    if (!S_ISFIFO(info.st_mode))
        return sidecar::unexpected(path + ": not a named pipe (make one with mkfifo)");
    // Opened for writing too, so that the pipe never reads as ended: writers
    // may come and go, one echo at a time.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return sidecar::unexpected(path + ": " + std::strerror(errno));
    return fd;
}

// Descriptors 0 to 2 must be open, or the files we open could take their
// place and receive output meant for them.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR) != fd) std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ensure_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);

    const auto options = parse_arguments(argc, argv);
    if (!options) {
        report(options.error());
        std::fputs(USAGE, stderr);
        return BAD_USE;
    }
    if (options->help) {
        std::fputs(USAGE, stdout);
        return 0;
    }

    const auto text = read_file(options->scenario);
    if (!text) {
        report(options->scenario + ": cannot read the scenario: " + text.error());
        return BAD_USE;
    }
    const auto scenario = sidecar::sim::read_scenario(*text);
    if (!scenario) {
        const auto position = sidecar::sim::text_position(*text, scenario.error().offset);
        report(options->scenario + ":" + std::to_string(position.line) + ":" +
               std::to_string(position.column) + ": " + scenario.error().text);
        return BAD_USE;
    }

    std::optional<int> control_fd;
    if (options->control_path || options->control_fd) {
        auto fd = open_control(*options);
        if (!fd) {
            report(fd.error());
            return BAD_USE;
        }
        control_fd = *fd;
    }

    sidecar::sim::install_scenario(*scenario);

    std::unique_ptr<sidecar::sim::ControlChannel> control;
    if (control_fd) {
        const std::string name =
            options->control_path ? *options->control_path : "control fd " + std::to_string(*control_fd);
        auto started = sidecar::sim::ControlChannel::start(
            *control_fd, name,
            sidecar::sim::Simulation(scenario->windows, scenario->executables, scenario->bundles));
        if (!started) {
            report(started.error().text);
            return started.error().no_thread ? FATAL : BAD_USE;
        }
        control = std::move(*started);
    }

    sidecar::run_request_loop(STDIN_FILENO, STDOUT_FILENO);
    control.reset();
    return 0;
}
