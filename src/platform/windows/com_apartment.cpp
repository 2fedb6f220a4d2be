#include "platform/windows/com_apartment.h"

#include <objbase.h>
#include <windows.h>

namespace sidecar {

namespace {

// One CoInitializeEx, balanced by one CoUninitialize when the thread ends
// (after everything of COM the thread used is released: the activity
// source is destroyed on its thread before the thread returns).
class ThreadApartment {
public:
    ThreadApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ThreadApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ThreadApartment(const ThreadApartment&) = delete;
    ThreadApartment& operator=(const ThreadApartment&) = delete;

    bool entered() const { return SUCCEEDED(result_); }

private:
    HRESULT result_;
};

}  // namespace

bool enter_multithreaded_apartment() {
    thread_local ThreadApartment apartment;
    return apartment.entered();
}

}  // namespace sidecar
