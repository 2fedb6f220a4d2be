#include "main/activity_watcher.h"

namespace sidecar {

// Placeholder until the watcher lands.
Expected<ActivityWatcher, std::string> ActivityWatcher::start(std::shared_ptr<SharedOutput>) {
    return unexpected(std::string("the watcher stopped before it started"));
}

ActivityWatcher::ActivityWatcher(Sender<bool> signal, std::thread thread)
    : signal_(std::move(signal)), thread_(std::move(thread)) {}

ActivityWatcher::~ActivityWatcher() = default;

void ActivityWatcher::stop() && {
    signal_.send(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace sidecar
