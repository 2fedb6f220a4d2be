#include <utility>

#include "main/handlers.h"
#include "protocol/response.h"

namespace sidecar {

Answer ok_answer(JsonValue result) {
    return Answer{std::move(result), {}, {}, {}};
}

Answer ok_text_answer(std::string_view result_text) {
    return Answer{JsonValue(nullptr), result_text, {}, {}};
}

Answer error_answer(std::string_view code, std::string message) {
    return Answer{JsonValue(nullptr), {}, code, std::move(message)};
}

void append_answer(std::string& line, const CompactJson* id, const Answer& answer) {
    if (!answer.error_code.empty()) {
        append_error_response(line, id, answer.error_code, {answer.error_message});
    } else if (!answer.result_text.empty()) {
        append_ok_response(line, id, answer.result_text);
    } else {
        append_ok_response(line, id, answer.result);
    }
}

}  // namespace sidecar
