// The method handlers of the request loop. Each runs on the main thread,
// takes the request's id over and returns exactly one response value, built
// with ok_response or error_response, which the loop then writes.
#pragma once

#include <memory>
#include <optional>

#include "main/activity_watcher.h"
#include "protocol/json_value.h"
#include "protocol/output.h"

namespace sidecar {

struct HandlerContext {
    std::optional<ActivityWatcher>& watcher_slot;  // at most one running watcher
    const std::shared_ptr<SharedOutput>& output;
};

using Handler = JsonValue (*)(JsonValue id, const JsonValue& params, HandlerContext& context);

JsonValue handle_hello(JsonValue id, const JsonValue& params, HandlerContext& context);
JsonValue handle_activity_watch(JsonValue id, const JsonValue& params, HandlerContext& context);
JsonValue handle_activity_unwatch(JsonValue id, const JsonValue& params, HandlerContext& context);
JsonValue handle_app_window(JsonValue id, const JsonValue& params, HandlerContext& context);

}  // namespace sidecar
