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
};

constexpr Method METHODS[] = {
    {"hello", handle_hello, false},
    {"activity.watch", handle_activity_watch, false},
    {"activity.unwatch", handle_activity_unwatch, false},
    {"app.window", handle_app_window, true},
};

const Method* find_method(std::string_view name) {
    for (const Method& method : METHODS) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

bool method_reads_params(std::string_view name) {
    const Method* method = find_method(name);
    return method != nullptr && method->reads_params;
}

// A line buffer this large is not kept for the lines after it.
constexpr std::size_t KEPT_LINE_CAPACITY = 1 << 20;

JsonValue answer(std::string_view line, HandlerContext& context) {
    auto request = decode_request(line, method_reads_params);
    if (!request) {
        return error_response(nullptr, ERROR_BAD_REQUEST, "Not a request: " + request.error());
    }
    if (const Method* method = find_method(request->method)) {
        return method->handler(std::move(request->id), request->params, context);
    }
    return error_response(std::move(request->id), ERROR_BAD_REQUEST, "Unknown method " + request->method);
}

// Answers one request line; false when memory ran out on the way, before
// the reply was written.
bool answer_line(std::string& line, HandlerContext& context, SharedOutput& output) {
    JsonValue response;
    try {
        response = answer(line, context);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (line.capacity() > KEPT_LINE_CAPACITY) std::string().swap(line);
    return write_message(output, response);
}

}  // namespace

void run_request_loop(int input_fd, int output_fd) {
    const auto output = std::make_shared<SharedOutput>(output_fd);
    std::optional<ActivityWatcher> watcher_slot;
    HandlerContext context{watcher_slot, output};
    LineReader reader(input_fd);
    std::string line;

    for (;;) {
        const LineStatus status = reader.next_line(line);
        if (status == LineStatus::ended) break;
        if (status == LineStatus::line) {
            if (!is_valid_utf8(line)) break;
            if (is_blank_line(line)) continue;
            if (answer_line(line, context, *output)) continue;
        }
        // Memory ran out on this line: it alone is lost. Whatever it held
        // has been let go; the reply is written as it stands, needing no
        // memory.
        std::string().swap(line);
        output->write_line(OUT_OF_MEMORY_REPLY_LINE);
    }

    if (watcher_slot) {
        std::move(*watcher_slot).stop();
        watcher_slot.reset();
    }
}

}  // namespace sidecar
