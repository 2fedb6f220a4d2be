#include "platform/windows/wide_text.h"

#include <climits>

namespace sidecar {

std::string utf8_from_wide(std::wstring_view text) {
    std::string utf8;
    // Without WC_ERR_INVALID_CHARS a lone surrogate is written as U+FFFD.
    while (!text.empty()) {
        const int piece = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 4));
        const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), piece, nullptr, 0, nullptr, nullptr);
        if (size <= 0) break;
        const std::size_t at = utf8.size();
        utf8.resize(at + static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text.data(), piece, utf8.data() + at, size, nullptr, nullptr);
        text.remove_prefix(static_cast<std::size_t>(piece));
    }
    return utf8;
}

}  // namespace sidecar
