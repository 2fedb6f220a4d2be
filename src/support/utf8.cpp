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
    while (bytes.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & HIGH_BITS) break;
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

struct Sequence {
    std::size_t length;  // bytes taken: the whole sequence, or the maximal invalid subpart
    bool valid;
};

// The sequence that starts with the non-ASCII byte at bytes[at].
Sequence read_sequence(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);

    std::size_t length;  // of the whole sequence
    // The range allowed for the second byte; the later ones are 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlongs
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlongs
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};  // a continuation byte, C0, C1 or F5..FF
    }

    std::size_t taken = 1;
    while (taken < length) {
        if (at + taken >= bytes.size()) return {taken, false};
        const unsigned char next = byte(at + taken);
        if (next < low || next > high) return {taken, false};
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return {length, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii(bytes, i);
        if (i == bytes.size()) return true;
        const Sequence sequence = read_sequence(bytes, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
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
        const Sequence sequence = read_sequence(bytes, i);
        if (sequence.valid) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        i += sequence.length;
    }
}

}  // namespace sidecar
