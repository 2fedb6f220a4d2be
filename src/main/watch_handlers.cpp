// activity.watch and activity.unwatch: fill and empty the watcher slot.
// activity.watch reads one member of its params: "responsible": true asks
// for each entry's responsible process; any other params, or none, ask for
// the plain form. activity.unwatch reads none.
#include <utility>

#include "main/handlers.h"
#include "protocol/params_member.h"
#include "protocol/response.h"

namespace sidecar {

namespace {

EventForm requested_form(std::string_view params) {
    return find_member(params, "responsible") == "true" ? EventForm::responsible : EventForm::plain;
}

}  // namespace

Answer handle_activity_watch(std::string_view params, HandlerContext& context) {
    const EventForm form = requested_form(params);
    // Already watching: the running watcher is left as it is, but for a
    // switch of form, which waits until the reply is out.
    if (context.watcher_slot) {
        if (context.watcher_slot->form() != form) context.form_after_reply = form;
        return ok_answer(JsonObject{});
    }

    Expected<ActivityWatcher, std::string> started =
        ActivityWatcher::start(context.output, open_activity_source, form);
    if (!started) return error_answer(ERROR_UNSUPPORTED, std::move(started).error());
    context.watcher_slot.emplace(std::move(started).value());
    return ok_answer(JsonObject{});
}

void finish_reply(HandlerContext& context, bool written) {
    const std::optional<EventForm> form = std::exchange(context.form_after_reply, std::nullopt);
    if (!form || !written || !context.watcher_slot) return;
    context.output->flush();
    context.watcher_slot->switch_form(*form);
}

Answer handle_activity_unwatch(std::string_view, HandlerContext& context) {
    std::optional<ActivityWatcher> watcher = std::exchange(context.watcher_slot, std::nullopt);
    // The reply goes out only after the join, so no event can follow it.
    if (watcher) std::move(*watcher).stop();
    return ok_answer(JsonObject{});
}

}  // namespace sidecar
