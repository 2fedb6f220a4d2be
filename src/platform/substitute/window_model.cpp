#include "platform/substitute/window_model.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/substitute/instrumentation.h"
#include "platform/substitute/libproc.h"

namespace sidecar::substitute {

namespace {

struct WindowServer {
    std::mutex mutex;
    WindowModel model;
    std::vector<std::string> calls;
    std::size_t bad_calls = 0;
};

WindowServer& server() {
    static WindowServer* const instance = new WindowServer;
    return *instance;
}

// With the lock held. Only the latest calls are kept, so that a long-running
// sidecar on the substitute does not grow with every request.
void append_call(WindowServer& s, std::string call) {
    if constexpr (!INSTRUMENTED) return;
    if (s.calls.size() >= MAX_LOGGED_WINDOW_CALLS) {
        s.calls.erase(s.calls.begin(), s.calls.begin() + MAX_LOGGED_WINDOW_CALLS / 2);
    }
    s.calls.push_back(std::move(call));
}

}  // namespace

WindowValue number_i32(std::int32_t value) {
    return [value] { return CFTypeRef(create_number_i32(value)); };
}

WindowValue number_i64(std::int64_t value) {
    return [value] { return CFTypeRef(create_number_i64(value)); };
}

WindowValue number_f64(double value) {
    return [value] { return CFTypeRef(create_number_f64(value)); };
}

WindowValue text(std::string utf8) {
    return [utf8 = std::move(utf8)] { return CFTypeRef(create_string(utf8)); };
}

WindowValue dictionary(std::vector<std::pair<std::string, WindowValue>> members) {
    return [members = std::move(members)] {
        std::vector<std::pair<CFStringRef, CFTypeRef>> made;
        for (const auto& [key, value] : members) {
            if (value) made.emplace_back(create_string(key), value());
        }
        return CFTypeRef(create_dictionary(std::move(made)));
    };
}

WindowValue bounds(WindowRect rect) {
    return dictionary({{"X", number_f64(rect.x)},
                       {"Y", number_f64(rect.y)},
                       {"Width", number_f64(rect.width)},
                       {"Height", number_f64(rect.height)}});
}

WindowValue bounds_with(WindowRect rect, const std::string& key, WindowValue value) {
    std::vector<std::pair<std::string, WindowValue>> members = {{"X", number_f64(rect.x)},
                                                                {"Y", number_f64(rect.y)},
                                                                {"Width", number_f64(rect.width)},
                                                                {"Height", number_f64(rect.height)}};
    bool replaced = false;
    for (auto& [name, member] : members) {
        if (name == key) {
            member = value;
            replaced = true;
        }
    }
    if (!replaced) members.emplace_back(key, std::move(value));
    return dictionary(std::move(members));
}

WindowEntry window(pid_t owner, WindowRect rect, std::int32_t layer) {
    WindowEntry entry;
    entry.owner_pid = number_i32(owner);
    entry.layer = number_i32(layer);
    entry.bounds = bounds(rect);
    return entry;
}

void set_window_model(WindowModel model) {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    s.model = std::move(model);
    s.calls.clear();
    s.bad_calls = 0;
}

void reset_window_model() {
    set_window_model(WindowModel{});
}

#if defined(SIDECAR_SUBSTITUTE_INSTRUMENTED)
std::vector<std::string> window_calls() {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::size_t bad_window_list_calls() {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    return s.bad_calls;
}

#endif

namespace detail {

std::optional<std::vector<WindowEntry>> listed_windows(CGWindowListOption options,
                                                       CGWindowID relative_to_window) {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    append_call(s, "CGWindowListCopyWindowInfo(" + std::to_string(options) + ", " +
                       std::to_string(relative_to_window) + ")");
    if (options != EXPECTED_WINDOW_LIST_OPTIONS || relative_to_window != kCGNullWindowID) {
        if constexpr (INSTRUMENTED) ++s.bad_calls;
        return std::nullopt;
    }
    if (s.model.no_window_list) return std::nullopt;
    std::vector<WindowEntry> listed;
    for (const WindowEntry& entry : s.model.windows) {
        if ((options & kCGWindowListOptionOnScreenOnly) != 0 && !entry.on_screen) continue;
        if ((options & kCGWindowListExcludeDesktopElements) != 0 && entry.desktop_element) continue;
        listed.push_back(entry);
    }
    return listed;
}

void log_window_call(std::string call) {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    append_call(s, std::move(call));
}

}  // namespace detail

}  // namespace sidecar::substitute

namespace sidecar::substitute {

bool WeakResponsibilityLookup::exists() const {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    return s.model.responsibility_lookup_exists;
}

pid_t WeakResponsibilityLookup::operator()(pid_t pid) const {
    WindowServer& s = server();
    std::lock_guard lock(s.mutex);
    if (!s.model.responsibility_lookup_exists) {
        std::fprintf(stderr,
                     "substitute: responsibility_get_pid_responsible_for_pid is missing and was called\n");
        std::fflush(stderr);
        std::abort();
    }
    append_call(s, "responsibility_get_pid_responsible_for_pid(" + std::to_string(pid) + ")");
    auto it = s.model.responsible.find(pid);
    if (it != s.model.responsible.end()) return it->second;
    return s.model.unlisted_responsible.value_or(pid);
}

}  // namespace sidecar::substitute

const sidecar::substitute::WeakResponsibilityLookup responsibility_get_pid_responsible_for_pid{};
