// What must hold for every byte stream written to the request loop: the
// invariants that the fuzz_loop target checks on each stream it makes up,
// and that the regression test replays on every stream the fuzzer once
// broke.
//
// check_loop_stream(input) runs run_request_loop in this process on a pair
// of pipes, writing input on one and collecting the other, and returns the
// empty string when all hold, else a description of the first one that
// broke:
//   - every output line ends with a line feed and is one JSON object: a
//     response (with "id" and "ok") or a mic.activity event (with "event"
//     and neither of those);
//   - there is exactly one response per non-blank line, up to the first line
//     that is not valid UTF-8, in the order of the lines;
//   - each response carries the id that the line decodes to, or null and the
//     "Not a request: " message when it does not decode.
// The lines are cut and judged here without the loop's own helpers.
//
// Header-only, like decode_checks.h; links against the request loop. Each
// call uses two threads of its own besides the caller's, and ignores
// SIGPIPE for the whole process, since the loop may stop reading before the
// input is all written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "decode_checks.h"
#include "main/request_loop.h"
#include "support/cloexec_pipe.h"
#include "support/write_all.h"

namespace sidecar::fuzzing {

namespace detail {

inline std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return data;
        }
    }
}

// What the loop must answer to one line.
struct ExpectedReply {
    JsonValue id;
    std::optional<std::string> failure;  // the message of a line that does not decode
};

// The replies owed to input: lines end at a line feed (a carriage return
// before it goes with it), the last one may end at the end of input, a line
// that is not UTF-8 ends everything and blank lines are skipped.
inline std::vector<ExpectedReply> expected_replies(std::string_view input) {
    std::vector<ExpectedReply> replies;
    while (!input.empty()) {
        std::string_view line = input;
        const std::size_t feed = input.find('\n');
        if (feed == std::string_view::npos) {
            input = {};
        } else {
            line = input.substr(0, feed);
            input.remove_prefix(feed + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (!reference_valid_utf8(line)) break;
        if (reference_blank(line)) continue;
        auto decoded = decode_request(line);
        if (decoded) {
            replies.push_back({std::move(decoded->id), std::nullopt});
        } else {
            replies.push_back({nullptr, "Not a request: " + decoded.error()});
        }
    }
    return replies;
}

inline std::string check_reply(const JsonObject& reply, const ExpectedReply& expected, std::size_t number) {
    const std::string which = "reply " + std::to_string(number + 1);
    const JsonValue* id = reply.find("id");
    if (!(*id == expected.id)) return which + " has another request's id";
    if (!expected.failure) return {};
    const JsonValue* ok = reply.find("ok");
    const JsonValue* error = reply.find("error");
    const JsonObject* error_object = error ? error->get_if<JsonObject>() : nullptr;
    const JsonValue* message = error_object ? error_object->find("message") : nullptr;
    if (!(*ok == JsonValue(false)) || !message || !(*message == JsonValue(*expected.failure))) {
        return which + " is not the failure reply \"" + printable(*expected.failure) + "\"";
    }
    return {};
}

}  // namespace detail

// Runs the request loop on input and returns everything it wrote.
inline std::string run_loop_on_pipes(std::string_view input) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (sidecar::make_cloexec_pipe(in) != 0) return "<no pipe>";
    if (sidecar::make_cloexec_pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return "<no pipe>";
    }
    std::string output;
    std::thread writer([&] {
        write_all(in[1], input);  // stops early if the loop stops reading
        ::close(in[1]);
    });
    std::thread reader([&] { output = detail::read_all(out[0]); });
    run_request_loop(in[0], out[1]);
    ::close(in[0]);  // a writer still writing gets an error now
    ::close(out[1]);
    writer.join();
    reader.join();
    ::close(out[0]);
    return output;
}

inline std::string check_loop_stream(std::string_view input) {
    const std::vector<detail::ExpectedReply> expected = detail::expected_replies(input);
    const std::string output = run_loop_on_pipes(input);

    std::size_t replies = 0;
    std::string_view rest = output;
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        if (feed == std::string_view::npos)
            return "a last line without a line feed: " + detail::printable(rest);
        const std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed + 1);

        JsonError error;
        const auto value = read_whole_value(line, &error);
        if (!value) return "a line that is not JSON (" + error.text + "): " + detail::printable(line);
        const JsonObject* object = value->get_if<JsonObject>();
        if (!object) return "a line that is not an object: " + detail::printable(line);
        const bool has_event = object->find("event") != nullptr;
        const bool has_id = object->find("id") != nullptr;
        const bool has_ok = object->find("ok") != nullptr;
        if (has_event ? (has_id || has_ok) : !(has_id && has_ok)) {
            return "a line that is neither a reply nor an event: " + detail::printable(line);
        }
        if (has_event) {
            if (!(*object->find("event") == JsonValue("mic.activity"))) {
                return "an unknown event: " + detail::printable(line);
            }
            continue;
        }
        if (replies == expected.size())
            return "more replies than requests; the extra one: " + detail::printable(line);
        if (auto broken = detail::check_reply(*object, expected[replies], replies); !broken.empty()) {
            return broken + ": " + detail::printable(line);
        }
        ++replies;
    }
    if (replies != expected.size()) {
        return std::to_string(replies) + " replies to " + std::to_string(expected.size()) + " requests";
    }
    return {};
}

}  // namespace sidecar::fuzzing
