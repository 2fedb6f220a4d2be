#include "protocol/output.h"

#include <cstddef>
#include <new>
#include <string>

#include "protocol/json_writer.h"
#include "support/write_all.h"

namespace sidecar {

namespace {

// Each thread formats into its own buffer, kept from line to line unless a
// huge line made it larger than this.
constexpr std::size_t KEPT_LINE_CAPACITY = 1 << 20;

}  // namespace

void SharedOutput::write_held() {
    if (held_.empty()) return;
    static_cast<void>(write_all(fd_, held_));
    held_.clear();
}

void SharedOutput::write_line(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Whatever cannot be written (a closed pipe, say) is lost; the lock
    // keeps the line whole on the wire as far as it goes.
    write_held();
    static_cast<void>(write_all(fd_, bytes));
}

void SharedOutput::hold_line(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (held_.size() + bytes.size() <= HELD_LIMIT) {
        try {
            held_.reserve(HELD_LIMIT);  // once; the appends then never allocate
            held_.append(bytes);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    write_held();
    static_cast<void>(write_all(fd_, bytes));
}

void SharedOutput::flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_held();
}

namespace output_detail {

std::string& line_buffer() {
    // Formatted before the lock is taken, so the lock is held only for the
    // write itself.
    thread_local std::string line;
    line.clear();
    return line;
}

void finish_line(SharedOutput& output, std::string& line, bool hold) {
    if (hold) {
        output.hold_line(line);
    } else {
        output.write_line(line);
    }
    if (line.capacity() > KEPT_LINE_CAPACITY) std::string().swap(line);
}

void drop_line(std::string& line) {
    std::string().swap(line);
}

}  // namespace output_detail

bool write_message(SharedOutput& output, const JsonValue& message) {
    return write_formatted_line(output, [&message](std::string& line) { write_json(line, message); });
}

}  // namespace sidecar
