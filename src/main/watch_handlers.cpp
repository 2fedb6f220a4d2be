// activity.watch and activity.unwatch: fill and empty the watcher slot.
// Neither reads its params.
#include <utility>

#include "main/handlers.h"
#include "protocol/response.h"

namespace sidecar {

Answer handle_activity_watch(const JsonValue&, HandlerContext& context) {
    // Already watching: the running watcher is left as it is.
    if (context.watcher_slot) return ok_answer(JsonObject{});

    Expected<ActivityWatcher, std::string> started = ActivityWatcher::start(context.output);
    if (!started) return error_answer(ERROR_UNSUPPORTED, std::move(started).error());
    context.watcher_slot.emplace(std::move(started).value());
    return ok_answer(JsonObject{});
}

Answer handle_activity_unwatch(const JsonValue&, HandlerContext& context) {
    std::optional<ActivityWatcher> watcher = std::exchange(context.watcher_slot, std::nullopt);
    // The reply goes out only after the join, so no event can follow it.
    if (watcher) std::move(*watcher).stop();
    return ok_answer(JsonObject{});
}

}  // namespace sidecar
