#include "protocol/output.h"

#include <cstddef>
#include <new>
#include <string>

#include "protocol/json_writer.h"
#include "support/write_all.h"

namespace sidecar {

namespace {

// Room for a typical response or event, so that formatting one does not
// grow the line over and over.
constexpr std::size_t INITIAL_LINE_CAPACITY = 256;
// Each thread formats into its own buffer, kept from line to line unless a
// huge line made it larger than this.
constexpr std::size_t KEPT_LINE_CAPACITY = 1 << 20;

}  // namespace

void SharedOutput::write_line(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Whatever cannot be written (a closed pipe, say) is lost; the lock
    // keeps the line whole on the wire as far as it goes.
    static_cast<void>(write_all(fd_, bytes));
}

bool write_message(SharedOutput& output, const JsonValue& message) {
    // Formatted before the lock is taken, so the lock is held only for the
    // write itself.
    thread_local std::string line;
    line.clear();
    try {
        line.reserve(INITIAL_LINE_CAPACITY);
        write_json(line, message);
        line += '\n';
    } catch (const std::bad_alloc&) {
        // A line that cannot be formatted is dropped like one that cannot be
        // written.
        std::string().swap(line);
        return false;
    }
    output.write_line(line);
    if (line.capacity() > KEPT_LINE_CAPACITY) std::string().swap(line);
    return true;
}

}  // namespace sidecar
