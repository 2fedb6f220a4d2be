// The control channel of sidecar-sim: a thread of its own that reads
// command lines (command.h) from a descriptor and carries each out on the
// Simulation, as the machine would change under a running sidecar. A line
// that cannot be carried out gets one message on standard error, naming
// the channel, the line and the column, and is skipped.
//
// The thread reads until the descriptor ends or stop is called; stop (also
// run by the destructor) wakes it, joins it and closes the descriptor, so
// the process can end while a writer still holds the channel open. Owned
// and stopped by the main thread. Blank lines, and lines whose first
// character after white space is "#", are skipped; they still count.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "sim/command.h"
#include "support/expected.h"

namespace sidecar::sim {

// Why a channel could not be started, and what was refused: the pipe that
// wakes its thread (a channel that cannot be used) or the thread itself.
struct StartFailure {
    bool no_thread;
    std::string text;
};

class ControlChannel {
public:
    // Takes over fd. name is how messages call the channel.
    static Expected<std::unique_ptr<ControlChannel>, StartFailure> start(int fd, std::string name,
                                                                         Simulation simulation);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    void stop();

private:
    ControlChannel(int fd, int wake_read, int wake_write, std::string name, Simulation simulation);
    void run();
    void run_line(std::string_view line);

    int fd_;
    int wake_read_;  // readable once stop has been called
    int wake_write_;
    std::string name_;
    Simulation simulation_;
    std::size_t line_number_ = 0;
    std::thread thread_;
};

// Writes one line on standard error: "sidecar-sim: " and text.
void report(const std::string& text);

}  // namespace sidecar::sim
