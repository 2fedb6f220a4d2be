#include "platform/macos/listener_registration.h"

#include <utility>

#include "platform/macos/audio_properties.h"

namespace sidecar {

std::optional<ListenerRegistration> ListenerRegistration::add(AudioObjectID object,
                                                              AudioObjectPropertySelector selector,
                                                              AudioObjectPropertyListenerProc procedure,
                                                              void* client_data,
                                                              AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address = property_address(selector, scope);
    if (AudioObjectAddPropertyListener(object, &address, procedure, client_data) != 0) return std::nullopt;
    return ListenerRegistration(object, selector, scope, procedure, client_data);
}

ListenerRegistration::ListenerRegistration(ListenerRegistration&& other) noexcept
    : object_(other.object_),
      selector_(other.selector_),
      scope_(other.scope_),
      procedure_(std::exchange(other.procedure_, nullptr)),
      client_data_(other.client_data_) {}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& other) noexcept {
    if (this != &other) {
        remove();
        object_ = other.object_;
        selector_ = other.selector_;
        scope_ = other.scope_;
        procedure_ = std::exchange(other.procedure_, nullptr);
        client_data_ = other.client_data_;
    }
    return *this;
}

ListenerRegistration::~ListenerRegistration() {
    remove();
}

void ListenerRegistration::remove() noexcept {
    if (procedure_ == nullptr) return;
    const AudioObjectPropertyAddress address = property_address(selector_, scope_);
    static_cast<void>(AudioObjectRemovePropertyListener(object_, &address, procedure_, client_data_));
    procedure_ = nullptr;
}

}  // namespace sidecar
