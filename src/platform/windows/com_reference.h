// adopt_reference: a ComPtr that takes over a reference already owned (a new
// object's first, or one an out parameter handed over), without adding one.
//
// ComPtr::Attach means exactly this in Microsoft's WRL, but mingw-w64's
// Attach adds a reference of its own, which would then never be released;
// writing through ReleaseAndGetAddressOf is the same on both.
#pragma once

#include <wrl/client.h>

namespace sidecar {

template <class Interface>
Microsoft::WRL::ComPtr<Interface> adopt_reference(Interface* owned) {
    Microsoft::WRL::ComPtr<Interface> pointer;
    *pointer.ReleaseAndGetAddressOf() = owned;
    return pointer;
}

}  // namespace sidecar
