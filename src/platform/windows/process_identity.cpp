#include "platform/windows/process_identity.h"

#include <algorithm>
#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_handles.h"

namespace sidecar {

namespace {

// GetApplicationUserModelId (kernel32, Windows 8 and later), looked up at
// run time so that the sidecar also starts where it is missing.
using GetApplicationUserModelIdFunction = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);

GetApplicationUserModelIdFunction application_user_model_id_function() {
    static const GetApplicationUserModelIdFunction function = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<GetApplicationUserModelIdFunction>(
                            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetApplicationUserModelId")))
                      : nullptr;
    }();
    return function;
}

std::wstring application_user_model_id(HANDLE process) {
    const GetApplicationUserModelIdFunction get_id = application_user_model_id_function();
    if (!get_id) return {};
    // APPLICATION_USER_MODEL_ID_MAX_LENGTH is 130 characters with the NUL.
    std::wstring id(130, L'\0');
    UINT32 length = static_cast<UINT32>(id.size());
    LONG result = get_id(process, &length, id.data());
    if (result == ERROR_INSUFFICIENT_BUFFER && length > id.size()) {
        id.resize(length);
        result = get_id(process, &length, id.data());
    }
    if (result != ERROR_SUCCESS || length == 0) return {};
    id.resize(length - 1);
    return id;
}

std::wstring executable_path(HANDLE process) {
    // Paths may be longer than MAX_PATH; NTFS's limit is 32767 characters,
    // and the last buffer tried holds that many and the terminator.
    constexpr std::wstring::size_type LONGEST_PATH = 32768;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
            path.resize(size);
            return path;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= LONGEST_PATH) break;
        path.resize(std::min(path.size() * 2, LONGEST_PATH));
    }
    return {};
}

bool has_exited(HANDLE process) {
    const DWORD waited = WaitForSingleObject(process, 0);
    if (waited == WAIT_OBJECT_0) return true;
    if (waited == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

}  // namespace

std::wstring executable_of(DWORD pid) {
    const ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process ? executable_path(process.get()) : std::wstring();
}

std::optional<AppInfo> running_app(DWORD pid) {
    AppInfo app;
    app.pid = pid;
    ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process) {
        // No such process (any more); or one we may not wait for.
        if (GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;
        process = ScopedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) return app;
    }
    if (has_exited(process.get())) return std::nullopt;
    const std::wstring path = executable_path(process.get());
    const std::wstring::size_type slash = path.find_last_of(L"\\/");
    app.name = utf8_from_wide(slash == std::wstring::npos ? path : path.substr(slash + 1));
    const std::wstring model_id = application_user_model_id(process.get());
    app.appId = utf8_from_wide(model_id.empty() ? path : model_id);
    return app;
}

}  // namespace sidecar
