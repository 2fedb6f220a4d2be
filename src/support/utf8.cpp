#include "support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sidecar {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The index of the first byte at or after `from` that is not ASCII, or the
// size of bytes when there is none.
std::size_t skip_ascii(std::string_view bytes, std::size_t from) {
    std::size_t i = from;
    while (bytes.size() - i >= 16) {
        std::uint64_t words[2];
        std::memcpy(words, bytes.data() + i, 16);
        if ((words[0] | words[1]) & HIGH_BITS) break;
        i += 16;
    }
    while (bytes.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & HIGH_BITS) break;
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

Utf8Sequence read_utf8_sequence(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length;  // of the whole sequence
    std::uint32_t code_point;
    // The range allowed for the second byte; the later ones are 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlongs
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlongs
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};  // a continuation byte, C0, C1 or F5..FF
    }

    std::size_t taken = 1;
    while (taken < length) {
        if (at + taken >= bytes.size()) return {0, taken, false};
        const unsigned char next = byte(at + taken);
        if (next < low || next > high) return {0, taken, false};
        code_point = (code_point << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return {code_point, length, true};
}

std::size_t first_invalid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii(bytes, i);
        if (i == bytes.size()) return i;
        const Utf8Sequence sequence = read_utf8_sequence(bytes, i);
        if (!sequence.valid) return i;
        i += sequence.length;
    }
}

bool is_valid_utf8(std::string_view bytes) {
    return first_invalid_utf8(bytes) == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    for (;;) {
        const std::size_t ascii_end = skip_ascii(bytes, i);
        out.append(bytes.substr(i, ascii_end - i));
        i = ascii_end;
        if (i == bytes.size()) return out;
        const Utf8Sequence sequence = read_utf8_sequence(bytes, i);
        if (sequence.valid) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        i += sequence.length;
    }
}

}  // namespace sidecar
