// Finding, in JSON text, the next byte that ends a run of plain string
// bytes: the quote, the backslash or a control byte below 0x20. Eight
// bytes are looked at a time, since most strings hold none of them. Pure
// functions, safe from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sidecar {

namespace string_bytes_detail {

constexpr std::array<bool, 256> make_run_ends() {
    std::array<bool, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}

}  // namespace string_bytes_detail

inline constexpr std::array<bool, 256> ENDS_PLAIN_RUN = string_bytes_detail::make_run_ends();

// The position of the first such byte at or after `from`, or `size`.
inline std::size_t next_string_special(const char* data, std::size_t size, std::size_t from) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            // A high bit marks a byte below 0x20, a quote or a backslash;
            // bytes of 0x80 and above are kept out by ~word. A borrow can
            // mark bytes after a marked one, never before, so the lowest
            // mark is the first such byte.
            const std::uint64_t marked =
                ((word - ONES * 0x20) | ((word ^ (ONES * '"')) - ONES) | ((word ^ (ONES * '\\')) - ONES)) &
                ~word & HIGHS;
            if (marked != 0) return i + static_cast<std::size_t>(std::countr_zero(marked)) / 8;
        }
    }
    while (i < size && !ENDS_PLAIN_RUN[static_cast<unsigned char>(data[i])]) ++i;
    return i;
}

}  // namespace sidecar
