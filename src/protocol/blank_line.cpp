#include "protocol/blank_line.h"

#include <cstdint>

#include "support/utf8.h"

namespace sidecar {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

bool is_blank_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        // Nearly every line starts with an ASCII byte that is no space.
        if (const auto byte = static_cast<unsigned char>(line[i]); byte < 0x80) {
            if (!is_white_space(byte)) return false;
            ++i;
            continue;
        }
        const Utf8Sequence sequence = read_utf8_sequence(line, i);
        if (!sequence.valid || !is_white_space(sequence.code_point)) return false;
        i += sequence.length;
    }
    return true;
}

}  // namespace sidecar
