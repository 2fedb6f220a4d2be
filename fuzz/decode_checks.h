// What must hold for every input line, whatever its bytes: the invariants
// that the fuzz_decode target checks on each input it makes up, and that the
// regression test replays on every input the fuzzer once broke.
//
// check_decode_line(line) returns the empty string when all hold, else a
// description of the first one that broke. It checks that
//   - the request loop's reused decoder, which holds the id in its compact
//     written form, decides as decode_request does and writes the same
//     bytes for the id and for every reply;
//   - decode_request either gives a request whose id and params, written and
//     read back, are the same values, or a failure text "<known text> at
//     line 1 column N" with N within the line;
//   - the plain JSON reader agrees with the request decoder about the line,
//     skipping a value agrees with reading it, and building params for no
//     method or for every method changes nothing but the params;
//   - every value written for the line (the reply the loop would send, the
//     value the plain reader found, the line as a string, its first eight
//     bytes as a double) is one line of JSON that reads back as the value
//     written, and a second writing gives the same text;
//   - is_valid_utf8 and is_blank_line agree with the simple reference
//     versions below.
//
// Header-only so that the fuzz targets and the normal test build can both
// use it without a library of their own. Pure functions, safe from any
// thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/blank_line.h"
#include "protocol/json_reader.h"
#include "protocol/json_value.h"
#include "protocol/json_writer.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/utf8.h"

namespace sidecar::fuzzing {

// A UTF-8 check written for clarity, to compare the fast one against:
// decodes every sequence and refuses overlong forms, surrogates, values
// above U+10FFFF and truncated sequences.
inline bool reference_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Whether valid UTF-8 holds only characters with the Unicode White_Space
// property (the whole list, as of Unicode 15).
inline bool reference_blank(std::string_view line) {
    static constexpr std::string_view WHITE_SPACE[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    while (!line.empty()) {
        bool found = false;
        for (std::string_view space : WHITE_SPACE) {
            if (line.substr(0, space.size()) == space) {
                line.remove_prefix(space.size());
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Reads text as exactly one JSON value with nothing but white space around
// it. On failure, error (if given) receives the reader's text and column.
inline std::optional<JsonValue> read_whole_value(std::string_view text, JsonError* error = nullptr) {
    JsonReader reader(text);
    JsonValue value;
    if (reader.read_value(value) && reader.skip_whitespace())
        reader.fail_at_peek(JsonFailure::trailing_characters);
    if (reader.failed()) {
        if (error) *error = reader.error();
        return std::nullopt;
    }
    return value;
}

namespace detail {

inline std::string printable(std::string_view bytes) {
    constexpr std::size_t SHOWN = 200;
    std::string out;
    for (unsigned char c : bytes.substr(0, SHOWN)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    if (bytes.size() > SHOWN) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Writes value and checks the text: no byte below 0x20 (so no line feed
// inside), valid UTF-8 when the value's strings were, read back as the same
// value, and written again as the same text.
inline std::string check_written(const JsonValue& value, bool strings_valid_utf8, std::string_view what) {
    const std::string text = to_json(value);
    for (unsigned char c : text) {
        if (c < 0x20) return std::string(what) + " written with a raw control byte: " + printable(text);
    }
    if (strings_valid_utf8 && !reference_valid_utf8(text)) {
        return std::string(what) + " written as invalid UTF-8: " + printable(text);
    }
    JsonError error;
    const auto reread = read_whole_value(text, &error);
    if (!reread) {
        return std::string(what) + " written as unreadable JSON (" + error.text + " at column " +
               std::to_string(error.column) + "): " + printable(text);
    }
    if (!(*reread == value)) return std::string(what) + " reads back as another value: " + printable(text);
    const std::string again = to_json(*reread);
    if (again != text) {
        return std::string(what) + " written differently the second time: " + printable(text) + " then " +
               printable(again);
    }
    return {};
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether text (without its position) is one the reader or the request
// decoder gives.
inline bool known_failure_text(std::string_view text) {
    static constexpr std::string_view EXACT[] = {
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "EOF while parsing a value",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "invalid escape",
        "invalid number",
        "number out of range",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "lone leading surrogate in hex escape",
        "unexpected end of hex escape",
        "trailing comma",
        "trailing characters",
        "recursion limit exceeded",
        "missing field `id`",
        "missing field `method`",
        "duplicate field `id`",
        "duplicate field `method`",
        "duplicate field `params`",
        "invalid length 0, expected struct Request with 3 elements",
        "invalid length 1, expected struct Request with 3 elements",
    };
    for (std::string_view exact : EXACT) {
        if (text == exact) return true;
    }
    if (!starts_with(text, "invalid type: ")) return false;
    if (!ends_with(text, ", expected struct Request") && !ends_with(text, ", expected a string"))
        return false;
    const std::string_view found = text.substr(std::string_view("invalid type: ").size());
    static constexpr std::string_view FOUND[] = {"null,",
                                                 "boolean `true`,",
                                                 "boolean `false`,",
                                                 "integer `",
                                                 "floating point `",
                                                 "string \"",
                                                 "sequence,",
                                                 "map,"};
    for (std::string_view start : FOUND) {
        if (starts_with(found, start)) return true;
    }
    return false;
}

// "<text> at line 1 column N" with a known text and 1 <= N <= the length of
// the line (0 only for an empty line, which the loop never decodes).
inline std::string check_failure_description(std::string_view description, std::string_view line) {
    constexpr std::string_view AT = " at line 1 column ";
    const std::size_t at = description.rfind(AT);
    if (at == std::string_view::npos) return "failure without a position: " + printable(description);
    const std::string_view digits = description.substr(at + AT.size());
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) {
        return "failure with a malformed column: " + printable(description);
    }
    std::uint64_t column = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return "failure with a malformed column: " + printable(description);
        column = column * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (column > line.size() || (column == 0 && !line.empty())) {
        return "failure column " + std::to_string(column) + " outside a line of " +
               std::to_string(line.size()) + " bytes: " + printable(description);
    }
    if (!known_failure_text(description.substr(0, at)))
        return "unknown failure text: " + printable(description);
    return {};
}

// The reused decoder against the tree decoder on one line: the same
// outcome, the same id bytes, method and params, the same failure, and the
// same reply lines.
inline std::string check_compact_decoding(RequestDecoder& decoder, std::string_view line,
                                          const Expected<Request, std::string>& decoded) {
    const bool ok = decoder.decode(line);
    if (ok != static_cast<bool>(decoded)) {
        return std::string("the reused decoder ") + (ok ? "accepts" : "refuses") + " what decode_request " +
               (ok ? "refuses" : "accepts");
    }
    std::string line_written;
    if (!ok) {
        const std::string description =
            decoder.error().text + " at line 1 column " + std::to_string(decoder.error().column);
        if (description != decoded.error()) {
            return "the reused decoder fails with \"" + printable(description) + "\" instead of \"" +
                   printable(decoded.error()) + "\"";
        }
        append_error_response(line_written, nullptr, ERROR_BAD_REQUEST,
                              {"Not a request: ", decoder.error().text, " at line 1 column ",
                               std::to_string(decoder.error().column)});
        const std::string tree =
            to_json(error_response(nullptr, ERROR_BAD_REQUEST, "Not a request: " + description));
        if (line_written != tree)
            return "the failure reply written from its parts: " + printable(line_written);
        return {};
    }
    const Request& request = *decoded;
    const std::string compact = decoder.id().to_string();
    const std::string tree = to_json(request.id);
    if (compact != tree) {
        return "the compact id is written " + printable(compact) + " instead of " + printable(tree);
    }
    if (decoder.method() != request.method) return "the reused decoder reads another method";
    const auto all_read = decode_request(line, [](std::string_view) { return true; });
    // Its params text is one whole value, the one the tree holds (absent: null).
    const std::optional<JsonValue> params = decoder.params_text().empty()
                                                ? std::optional<JsonValue>(JsonValue(nullptr))
                                                : read_whole_value(decoder.params_text());
    if (!params || !(*params == all_read->params)) return "the reused decoder reads other params";
    append_error_response(line_written, &decoder.id(), ERROR_BAD_REQUEST,
                          {"Unknown method ", decoder.method()});
    const std::string unknown =
        to_json(error_response(request.id, ERROR_BAD_REQUEST, "Unknown method " + request.method));
    if (line_written != unknown)
        return "the unknown-method reply written from its parts: " + printable(line_written);
    line_written.clear();
    append_ok_response(line_written, &decoder.id(), all_read->params);
    if (line_written != to_json(ok_response(request.id, all_read->params))) {
        return "an ok reply written from its parts: " + printable(line_written);
    }
    return {};
}

// The request decoder and the plain reader must see the same value: a
// decoded request is a well-formed JSON object or array whose members are
// the request's fields.
inline std::string check_agreement(const Request& request, const std::optional<JsonValue>& plain) {
    if (!plain) return "a decoded request that the plain reader refuses";
    const JsonValue method(request.method);
    if (const auto* object = plain->get_if<JsonObject>()) {
        const JsonValue* id = object->find("id");
        const JsonValue* found_method = object->find("method");
        const JsonValue* params = object->find("params");
        if (!id || !(*id == request.id)) return "the decoded id is not the line's id";
        if (!found_method || !(*found_method == method)) return "the decoded method is not the line's method";
        if (!(params ? *params == request.params : request.params.is_null())) {
            return "the decoded params are not the line's params";
        }
        return {};
    }
    if (const auto* array = plain->get_if<JsonArray>()) {
        if (array->size() < 2 || array->size() > 3)
            return "a decoded array form of " + std::to_string(array->size());
        if (!((*array)[0] == request.id)) return "the decoded id is not the array's first element";
        if (!((*array)[1] == method)) return "the decoded method is not the array's second element";
        if (!(array->size() == 3 ? (*array)[2] == request.params : request.params.is_null())) {
            return "the decoded params are not the array's third element";
        }
        return {};
    }
    return "a decoded request that is neither an object nor an array";
}

// A decoding's outcome as text, to compare two of them and show the
// difference: the failure, or the request's fields in their written form.
inline std::string describe_outcome(const Expected<Request, std::string>& decoded,
                                    bool without_params = false) {
    if (!decoded) return "failure \"" + printable(decoded.error()) + "\"";
    std::string text = "id " + printable(to_json(decoded->id)) + ", method ";
    write_json_string(text, decoded->method);
    text += ", params " + (without_params ? std::string("null") : printable(to_json(decoded->params)));
    return text;
}

}  // namespace detail

inline std::string check_decode_line(std::string_view line) {
    using detail::check_written;

    const bool valid_utf8 = reference_valid_utf8(line);
    if (is_valid_utf8(line) != valid_utf8) {
        return std::string("is_valid_utf8 says ") + (valid_utf8 ? "invalid" : "valid") + " for " +
               detail::printable(line);
    }
    if (valid_utf8 && is_blank_line(line) != reference_blank(line)) {
        return "is_blank_line disagrees for " + detail::printable(line);
    }

    JsonError plain_error;
    const std::optional<JsonValue> plain = read_whole_value(line, &plain_error);
    if (plain) {
        if (auto broken = check_written(*plain, valid_utf8, "the line's value"); !broken.empty())
            return broken;
    } else if (plain_error.column > line.size() || (plain_error.column == 0 && !line.empty())) {
        return "reader failure column " + std::to_string(plain_error.column) + " outside a line of " +
               std::to_string(line.size()) + " bytes";
    }

    // Skipping a value makes every check that reading it makes.
    JsonReader skipper(line);
    if (skipper.skip_value() && skipper.skip_whitespace())
        skipper.fail_at_peek(JsonFailure::trailing_characters);
    if (skipper.failed() == plain.has_value()) {
        return std::string("skip_value ") + (plain ? "refuses" : "accepts") + " what read_value " +
               (plain ? "accepts" : "refuses");
    }
    if (!plain &&
        (skipper.error().text != plain_error.text || skipper.error().column != plain_error.column)) {
        return "skip_value fails with \"" + skipper.error().text + "\" at " +
               std::to_string(skipper.error().column) + ", read_value with \"" + plain_error.text + "\" at " +
               std::to_string(plain_error.column);
    }

    auto decoded = decode_request(line);

    // Params are built only for the methods that read them; otherwise they
    // are checked all the same and left null.
    const std::string outcome = detail::describe_outcome(decoded);
    const auto all_read = decode_request(line, [](std::string_view) { return true; });
    if (detail::describe_outcome(all_read) != outcome) {
        return "with params built for every method: " + detail::describe_outcome(all_read) +
               "\n  instead of " + outcome;
    }
    const auto none_read = decode_request(line, [](std::string_view) { return false; });
    const std::string outcome_without_params = detail::describe_outcome(decoded, /*without_params=*/true);
    if (detail::describe_outcome(none_read) != outcome_without_params) {
        return "with params built for no method: " + detail::describe_outcome(none_read) + "\n  instead of " +
               outcome_without_params;
    }

    // The request loop's decoder, reused from line to line, holds the id in
    // its compact form: it must decide the same way and write the same bytes
    // as the tree, and the replies it writes straight from their parts must
    // be those built as values. It is used twice, so that what the first
    // line left behind cannot change the second.
    static thread_local RequestDecoder reused;
    for (int round = 0; round < 2; ++round) {
        if (auto broken = detail::check_compact_decoding(reused, line, decoded); !broken.empty())
            return broken;
    }

    if (!decoded) {
        if (auto broken = detail::check_failure_description(decoded.error(), line); !broken.empty())
            return broken;
        const JsonValue reply =
            error_response(nullptr, ERROR_BAD_REQUEST, "Not a request: " + decoded.error());
        if (auto broken = check_written(reply, valid_utf8, "the failure reply"); !broken.empty())
            return broken;
    } else {
        const Request& request = *decoded;
        if (auto broken = detail::check_agreement(request, plain); !broken.empty()) return broken;
        if (auto broken = check_written(request.id, valid_utf8, "the id"); !broken.empty()) return broken;
        if (auto broken = check_written(request.params, valid_utf8, "the params"); !broken.empty())
            return broken;
        const JsonValue unknown =
            error_response(request.id, ERROR_BAD_REQUEST, "Unknown method " + request.method);
        if (auto broken = check_written(unknown, valid_utf8, "the unknown-method reply"); !broken.empty()) {
            return broken;
        }
        const JsonValue ok = ok_response(request.id, request.params);
        if (auto broken = check_written(ok, valid_utf8, "an ok reply"); !broken.empty()) return broken;
    }

    if (auto broken = check_written(JsonValue(line), valid_utf8, "the line as a string"); !broken.empty()) {
        return broken;
    }

    if (line.size() >= sizeof(double)) {
        double number;
        std::memcpy(&number, line.data(), sizeof number);
        if (std::isfinite(number)) {
            const std::string text = to_json(JsonValue(number));
            if (text.find_first_of(".e") == std::string::npos)
                return "a double written as an integer: " + text;
            if (auto broken = check_written(JsonValue(number), true, "a double"); !broken.empty())
                return broken;
        }
    }
    return {};
}

}  // namespace sidecar::fuzzing
