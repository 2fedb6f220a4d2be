// The libxcb calls that the X11 tests make of their own (to read the
// server's view, send client messages, wait for replies) and the product
// never does, handed on to libxcb the way src/platform/linux/xcb_library.cpp
// hands on the product's: the tests link without -lxcb too.
#include <xcb/xcb.h>

#include "platform/linux/loaded_library.h"
#include "platform/linux/xcb_library.h"

// Defines seven libxcb functions under their own names, so test code calls them as usual while
// each call goes through a pointer looked up at run time. This list generates both the pointer
// table and its lookup, and xcb() hands the table to the forwarders at the end. A new call needs
// an entry here and a forwarder whose signature matches the one in xcb.h.
#define SIDECAR_XCB_TEST_FUNCTIONS(X)       \
    X(xcb_intern_atom_reply)                \
    X(xcb_get_property_reply)               \
    X(xcb_query_tree_reply)                 \
    X(xcb_send_event)                       \
    X(xcb_change_window_attributes_checked) \
    X(xcb_change_property_checked)          \
    X(xcb_request_check)

namespace sidecar {
namespace {

struct XcbTestFunctions {
// The leading :: names the header's function rather than the member being declared, and decltype
// never evaluates it, so no link-time reference arises.
#define SIDECAR_DECLARE(name) decltype(&::name) name = nullptr;
    SIDECAR_XCB_TEST_FUNCTIONS(SIDECAR_DECLARE)
#undef SIDECAR_DECLARE
};

bool resolve(const SharedLibrary& library, XcbTestFunctions& functions) {
    bool complete = true;
// The lookup stands left of &&, so one missing name does not short-circuit the rest; the result is
// true only if all were found.
#define SIDECAR_RESOLVE(name) complete = library.resolve(functions.name, #name) && complete;
    SIDECAR_XCB_TEST_FUNCTIONS(SIDECAR_RESOLVE)
#undef SIDECAR_RESOLVE
    return complete;
}

const XcbTestFunctions& xcb() {
    static LoadedLibrary<XcbTestFunctions> library(XCB_SONAME, resolve);
    return library.functions_loading();
}

}  // namespace
}  // namespace sidecar

using sidecar::xcb;

xcb_intern_atom_reply_t* xcb_intern_atom_reply(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie,
                                               xcb_generic_error_t** e) {
    // The member access picks the table's pointer, so this does not call itself. As in libxcb, the
    // caller frees the reply and any error.
    return xcb().xcb_intern_atom_reply(c, cookie, e);
}

xcb_get_property_reply_t* xcb_get_property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                                 xcb_generic_error_t** e) {
    return xcb().xcb_get_property_reply(c, cookie, e);
}

xcb_query_tree_reply_t* xcb_query_tree_reply(xcb_connection_t* c, xcb_query_tree_cookie_t cookie,
                                             xcb_generic_error_t** e) {
    return xcb().xcb_query_tree_reply(c, cookie, e);
}

xcb_void_cookie_t xcb_send_event(xcb_connection_t* c, uint8_t propagate, xcb_window_t destination,
                                 uint32_t event_mask, const char* event) {
    // libxcb reads 32 bytes from event whatever its type, so shorter events must be padded.
    return xcb().xcb_send_event(c, propagate, destination, event_mask, event);
}

xcb_void_cookie_t xcb_change_window_attributes_checked(xcb_connection_t* c, xcb_window_t window,
                                                       uint32_t value_mask, const void* value_list) {
    return xcb().xcb_change_window_attributes_checked(c, window, value_mask, value_list);
}

xcb_void_cookie_t xcb_change_property_checked(xcb_connection_t* c, uint8_t mode, xcb_window_t window,
                                              xcb_atom_t property, xcb_atom_t type, uint8_t format,
                                              uint32_t data_len, const void* data) {
    return xcb().xcb_change_property_checked(c, mode, window, property, type, format, data_len, data);
}

xcb_generic_error_t* xcb_request_check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    // Pairs with the _checked calls above: null means the request succeeded, otherwise the caller
    // frees the error.
    return xcb().xcb_request_check(c, cookie);
}
