#include "main/request_loop.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "main/handlers.h"
#include "main/line_reader.h"
#include "protocol/blank_line.h"
#include "protocol/output.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/utf8.h"

namespace sidecar {

namespace {

struct Method {
    std::string_view name;
    Handler handler;
    bool reads_params;
    // Replies held back for earlier lines go out before a handler that may
    // wait on the system or take long, so none waits behind it.
    bool may_wait;
};

// On a Mac, hello's probe is a question to the audio daemon, which stalls
// while that daemon restarts; the in-memory stand-in and Linux (no probe)
// answer at once.
#if defined(__APPLE__)
constexpr bool HELLO_MAY_WAIT = true;
#else
constexpr bool HELLO_MAY_WAIT = false;
#endif

constexpr Method METHODS[] = {
    {"hello", handle_hello, false, HELLO_MAY_WAIT},
    {"activity.watch", handle_activity_watch, true, true},
    {"activity.unwatch", handle_activity_unwatch, false, true},
    {"app.window", handle_app_window, true, true},
};

const Method* find_method(std::string_view name) {
    for (const Method& method : METHODS) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

// Decodes, dispatches and answers one line, the reply written straight from
// its parts: the id from the decoder's compact form, the rest from the
// handler's answer or the failure. The reply is held, to go out with those
// of the lines after it that the host has already sent. False when memory
// ran out on the way, before the reply was made.
bool answer_line(std::string_view line, LineReader& reader, RequestDecoder& decoder, HandlerContext& context,
                 SharedOutput& output) {
    enum class Outcome { answered, unknown_method, not_a_request };
    Outcome outcome = Outcome::not_a_request;
    Answer answer;
    try {
        if (decoder.decode(line)) {
            if (const Method* method = find_method(decoder.method())) {
                if (method->may_wait) output.flush();
                answer = method->handler(method->reads_params ? decoder.params_text() : std::string_view(),
                                         context);
                outcome = Outcome::answered;
            } else {
                outcome = Outcome::unknown_method;
            }
        }
    } catch (const std::bad_alloc&) {
        decoder.trim();
        finish_reply(context, false);
        return false;
    }
    // Nothing refers to the line any more.
    reader.release_long_line();
    const bool written = hold_formatted_line(output, [&](std::string& out) {
        switch (outcome) {
            case Outcome::answered:
                append_answer(out, &decoder.id(), answer);
                break;
            case Outcome::unknown_method:
                append_unknown_method_response(out, decoder.id(), decoder.method());
                break;
            case Outcome::not_a_request:
                append_not_a_request_response(out, decoder.error().text, decoder.error().column);
                break;
        }
    });
    decoder.trim();
    finish_reply(context, written);
    return written;
}

}  // namespace

void run_request_loop(int input_fd, int output_fd) {
    const auto output = std::make_shared<SharedOutput>(output_fd);
    std::optional<ActivityWatcher> watcher_slot;
    HandlerContext context{watcher_slot, output};
    LineReader reader(input_fd);
    std::string_view line;
    RequestDecoder decoder;

    for (;;) {
        // A long blank line holds its buffer no longer than a request does.
        reader.release_long_line();
        // The replies held go out before the reader may wait for input: a
        // reply waits only for lines already here.
        if (!reader.has_buffered_line()) output->flush();
        const LineStatus status = reader.next_line(line);
        if (status == LineStatus::ended) break;
        if (status == LineStatus::line) {
            if (!is_valid_utf8(line)) break;
            if (is_blank_line(line)) continue;
            if (answer_line(line, reader, decoder, context, *output)) continue;
        }
        // Memory ran out on this line: it alone is lost. The reply is
        // written as it stands, needing no memory; the line's buffer goes at
        // the top of the loop.
        output->write_line(OUT_OF_MEMORY_REPLY_LINE);
    }
    output->flush();

    if (watcher_slot) {
        std::move(*watcher_slot).stop();
        watcher_slot.reset();
    }
}

}  // namespace sidecar
