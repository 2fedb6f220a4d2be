// The method handlers of the request loop, and what they answer. Each runs
// on the main thread and returns exactly one Answer, which the loop writes
// as the request's response with the request's id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/activity_watcher.h"
#include "protocol/compact_json.h"
#include "protocol/json_value.h"
#include "protocol/output.h"

namespace sidecar {

struct HandlerContext {
    std::optional<ActivityWatcher>& watcher_slot;  // at most one running watcher
    const std::shared_ptr<SharedOutput>& output;
    // The form the running watcher is to switch to once the reply is out, so
    // that the event it then writes follows the reply (finish_reply).
    std::optional<EventForm> form_after_reply = std::nullopt;
};

// What a handler left to do once its reply is held (written: whether it
// was): a switch of the watcher's form, carried out only after a reply that
// went out. Flushes first, since the switch waits for the watcher.
void finish_reply(HandlerContext& context, bool written);

// An ok response's result, as a value or as its ready compact text, or an
// error response's code and message.
struct Answer {
    JsonValue result;
    std::string_view result_text;  // when not empty: the result, written; static storage
    std::string_view error_code;   // empty for an ok answer
    std::string error_message;
};

Answer ok_answer(JsonValue result);
Answer ok_text_answer(std::string_view result_text);
Answer error_answer(std::string_view code, std::string message);

// Appends the response line (without its line feed) that answers a request
// with this id (nullptr: a null id).
void append_answer(std::string& line, const CompactJson* id, const Answer& answer);

// params: the request's params as JSON text, already checked by the
// decoder (so it is well-formed), empty when absent; a handler reads only
// what it uses and builds nothing of the rest.
using Handler = Answer (*)(std::string_view params, HandlerContext& context);

Answer handle_hello(std::string_view params, HandlerContext& context);
Answer handle_activity_watch(std::string_view params, HandlerContext& context);
Answer handle_activity_unwatch(std::string_view params, HandlerContext& context);
Answer handle_app_window(std::string_view params, HandlerContext& context);

}  // namespace sidecar
