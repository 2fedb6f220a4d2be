// UTF-8 checks and lossy decoding over byte strings.
//
// is_valid_utf8 is strict: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF, no truncated sequence.
// decode_utf8_lossy keeps every valid sequence as it is and replaces each
// maximal invalid subpart (the longest prefix of a well-formed sequence
// that cannot be completed, or else a single byte) by one U+FFFD, the
// replacement practice the Unicode standard recommends.
//
// Both walk long ASCII runs eight bytes at a time. Pure functions, safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sidecar {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that is not part of valid UTF-8, or the size
// of bytes when all are.
std::size_t first_invalid_utf8(std::string_view bytes);

// The one walker over UTF-8 that every reader of it uses: the sequence that
// starts at bytes[at] (at < size), with the code point it stands for when
// it is valid, and its length, which is the maximal invalid subpart when it
// is not.
struct Utf8Sequence {
    std::uint32_t code_point;
    std::size_t length;
    bool valid;
};
Utf8Sequence read_utf8_sequence(std::string_view bytes, std::size_t at);

std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace sidecar
