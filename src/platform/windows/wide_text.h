// Text from Windows: UTF-16 to UTF-8 at the edge of the platform, and the
// owner of a string the system allocated with CoTaskMemAlloc. Stateless;
// any thread.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace sidecar {

// UTF-8 of text; a lone surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// A string the system handed over (GetId, GetSessionInstanceIdentifier),
// freed with CoTaskMemFree exactly once.
class TaskMemString {
public:
    TaskMemString() = default;
    ~TaskMemString() { CoTaskMemFree(text_); }
    TaskMemString(const TaskMemString&) = delete;
    TaskMemString& operator=(const TaskMemString&) = delete;

    // Where the system writes the string; frees what was held.
    LPWSTR* receive() {
        CoTaskMemFree(std::exchange(text_, nullptr));
        return &text_;
    }
    std::wstring_view view() const { return text_ ? std::wstring_view(text_) : std::wstring_view(); }

private:
    LPWSTR text_ = nullptr;
};

}  // namespace sidecar
