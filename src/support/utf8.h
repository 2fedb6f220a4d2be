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

#include <string>
#include <string_view>

namespace sidecar {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid_utf8(std::string_view bytes);

std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace sidecar
