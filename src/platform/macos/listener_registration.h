// ListenerRegistration: one property listener that our code added to the
// audio system, held as an object whose destruction removes it, so that no
// code path can forget a removal or make one twice.
//
// Every registration uses element main and no qualifier, and the scope
// given (global unless told otherwise). The
// owner keeps the procedure and the client data valid for as long as the
// registration lives. A registration may be made on one thread and moved to
// and destroyed on another, never used by two at once.
#pragma once

#include <optional>

#include "platform/macos/four_char_codes.h"
#include "platform/macos/platform.h"

namespace sidecar {

class ListenerRegistration {
public:
    // Holds nothing.
    ListenerRegistration() = default;

    // AudioObjectAddPropertyListener on (object, selector, scope); none on a
    // non-zero status, with nothing registered.
    static std::optional<ListenerRegistration> add(
        AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyListenerProc procedure,
        void* client_data, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

    ListenerRegistration(ListenerRegistration&& other) noexcept;
    // Removes the listener this one held, if any, before taking other's.
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept;
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;
    // AudioObjectRemovePropertyListener with the same four arguments, its
    // status ignored: the object may be gone already.
    ~ListenerRegistration();

    AudioObjectID object() const { return object_; }
    AudioObjectPropertySelector selector() const { return selector_; }
    AudioObjectPropertyScope scope() const { return scope_; }

private:
    ListenerRegistration(AudioObjectID object, AudioObjectPropertySelector selector,
                         AudioObjectPropertyScope scope, AudioObjectPropertyListenerProc procedure,
                         void* client_data)
        : object_(object),
          selector_(selector),
          scope_(scope),
          procedure_(procedure),
          client_data_(client_data) {}

    void remove() noexcept;

    AudioObjectID object_ = 0;
    AudioObjectPropertySelector selector_ = 0;
    AudioObjectPropertyScope scope_ = 0;
    AudioObjectPropertyListenerProc procedure_ = nullptr;  // null: holds nothing
    void* client_data_ = nullptr;
};

}  // namespace sidecar
