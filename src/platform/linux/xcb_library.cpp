#include "platform/linux/xcb_library.h"

#include <xcb/res.h>
#include <xcb/xcbext.h>

#include "platform/linux/loaded_library.h"

// Every libxcb function the product calls.
#define SIDECAR_XCB_FUNCTIONS(X)     \
    X(xcb_connect)                   \
    X(xcb_disconnect)                \
    X(xcb_connection_has_error)      \
    X(xcb_get_file_descriptor)       \
    X(xcb_flush)                     \
    X(xcb_get_setup)                 \
    X(xcb_setup_roots_iterator)      \
    X(xcb_screen_next)               \
    X(xcb_get_extension_data)        \
    X(xcb_prefetch_extension_data)   \
    X(xcb_poll_for_reply)            \
    X(xcb_intern_atom)               \
    X(xcb_get_property)              \
    X(xcb_get_property_value)        \
    X(xcb_get_property_value_length) \
    X(xcb_get_window_attributes)     \
    X(xcb_get_geometry)              \
    X(xcb_translate_coordinates)     \
    X(xcb_query_tree)                \
    X(xcb_query_tree_children)       \
    X(xcb_query_tree_children_length)

// Every libxcb-res function the product calls.
#define SIDECAR_XCB_RES_FUNCTIONS(X)         \
    X(xcb_res_query_version)                 \
    X(xcb_res_query_client_ids)              \
    X(xcb_res_query_client_ids_ids_iterator) \
    X(xcb_res_client_id_value_next)          \
    X(xcb_res_client_id_value_value)         \
    X(xcb_res_client_id_value_value_length)

#define SIDECAR_DECLARE(name) decltype(&::name) name = nullptr;
#define SIDECAR_RESOLVE(name) complete = library.resolve(functions.name, #name) && complete;

namespace sidecar {
namespace {

struct XcbFunctions {
    SIDECAR_XCB_FUNCTIONS(SIDECAR_DECLARE)
};

struct XcbResFunctions {
    SIDECAR_XCB_RES_FUNCTIONS(SIDECAR_DECLARE)
    xcb_extension_t* extension = nullptr;  // xcb_res_id
};

bool resolve_xcb(const SharedLibrary& library, XcbFunctions& functions) {
    bool complete = true;
    SIDECAR_XCB_FUNCTIONS(SIDECAR_RESOLVE)
    return complete;
}

bool resolve_xcb_res(const SharedLibrary& library, XcbResFunctions& functions) {
    bool complete = library.resolve(functions.extension, "xcb_res_id");
    SIDECAR_XCB_RES_FUNCTIONS(SIDECAR_RESOLVE)
    return complete;
}

LoadedLibrary<XcbFunctions>& xcb_library() {
    static LoadedLibrary<XcbFunctions> xcb(XCB_SONAME, resolve_xcb);
    return xcb;
}

LoadedLibrary<XcbResFunctions>& xcb_res_library() {
    static LoadedLibrary<XcbResFunctions> xcb_res(XCB_RES_SONAME, resolve_xcb_res);
    return xcb_res;
}

const XcbFunctions& xcb() {
    return xcb_library().functions_loading();
}
const XcbResFunctions& xcb_res() {
    return xcb_res_library().functions_loading();
}

}  // namespace

bool xcb_library_loaded() {
    if (!xcb_library().loaded()) return false;
    // Now, before a connection holds a descriptor: a libxcb-res that could
    // not be loaded for want of one would have a window known by its own
    // word.
    xcb_res_library().loaded();
    return true;
}

xcb_extension_t* x_resource_extension() {
    // libxcb-res calls into libxcb, so it counts only where libxcb does.
    if (!xcb_library().loaded() || !xcb_res_library().loaded()) return nullptr;
    return xcb_res().extension;
}

}  // namespace sidecar

#undef SIDECAR_DECLARE
#undef SIDECAR_RESOLVE

using sidecar::xcb;
using sidecar::xcb_res;

xcb_connection_t* xcb_connect(const char* displayname, int* screenp) {
    return xcb().xcb_connect(displayname, screenp);
}

void xcb_disconnect(xcb_connection_t* c) {
    xcb().xcb_disconnect(c);
}

int xcb_connection_has_error(xcb_connection_t* c) {
    return xcb().xcb_connection_has_error(c);
}

int xcb_get_file_descriptor(xcb_connection_t* c) {
    return xcb().xcb_get_file_descriptor(c);
}

int xcb_flush(xcb_connection_t* c) {
    return xcb().xcb_flush(c);
}

const xcb_setup_t* xcb_get_setup(xcb_connection_t* c) {
    return xcb().xcb_get_setup(c);
}

xcb_screen_iterator_t xcb_setup_roots_iterator(const xcb_setup_t* R) {
    return xcb().xcb_setup_roots_iterator(R);
}

void xcb_screen_next(xcb_screen_iterator_t* i) {
    xcb().xcb_screen_next(i);
}

const xcb_query_extension_reply_t* xcb_get_extension_data(xcb_connection_t* c, xcb_extension_t* ext) {
    return xcb().xcb_get_extension_data(c, ext);
}

void xcb_prefetch_extension_data(xcb_connection_t* c, xcb_extension_t* ext) {
    xcb().xcb_prefetch_extension_data(c, ext);
}

int xcb_poll_for_reply(xcb_connection_t* c, unsigned int request, void** reply, xcb_generic_error_t** error) {
    return xcb().xcb_poll_for_reply(c, request, reply, error);
}

xcb_intern_atom_cookie_t xcb_intern_atom(xcb_connection_t* c, uint8_t only_if_exists, uint16_t name_len,
                                         const char* name) {
    return xcb().xcb_intern_atom(c, only_if_exists, name_len, name);
}

xcb_get_property_cookie_t xcb_get_property(xcb_connection_t* c, uint8_t _delete, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type, uint32_t long_offset,
                                           uint32_t long_length) {
    return xcb().xcb_get_property(c, _delete, window, property, type, long_offset, long_length);
}

void* xcb_get_property_value(const xcb_get_property_reply_t* R) {
    return xcb().xcb_get_property_value(R);
}

int xcb_get_property_value_length(const xcb_get_property_reply_t* R) {
    return xcb().xcb_get_property_value_length(R);
}

xcb_get_window_attributes_cookie_t xcb_get_window_attributes(xcb_connection_t* c, xcb_window_t window) {
    return xcb().xcb_get_window_attributes(c, window);
}

xcb_get_geometry_cookie_t xcb_get_geometry(xcb_connection_t* c, xcb_drawable_t drawable) {
    return xcb().xcb_get_geometry(c, drawable);
}

xcb_translate_coordinates_cookie_t xcb_translate_coordinates(xcb_connection_t* c, xcb_window_t src_window,
                                                             xcb_window_t dst_window, int16_t src_x,
                                                             int16_t src_y) {
    return xcb().xcb_translate_coordinates(c, src_window, dst_window, src_x, src_y);
}

xcb_query_tree_cookie_t xcb_query_tree(xcb_connection_t* c, xcb_window_t window) {
    return xcb().xcb_query_tree(c, window);
}

xcb_window_t* xcb_query_tree_children(const xcb_query_tree_reply_t* R) {
    return xcb().xcb_query_tree_children(R);
}

int xcb_query_tree_children_length(const xcb_query_tree_reply_t* R) {
    return xcb().xcb_query_tree_children_length(R);
}

xcb_res_query_version_cookie_t xcb_res_query_version(xcb_connection_t* c, uint8_t client_major,
                                                     uint8_t client_minor) {
    return xcb_res().xcb_res_query_version(c, client_major, client_minor);
}

xcb_res_query_client_ids_cookie_t xcb_res_query_client_ids(xcb_connection_t* c, uint32_t num_specs,
                                                           const xcb_res_client_id_spec_t* specs) {
    return xcb_res().xcb_res_query_client_ids(c, num_specs, specs);
}

xcb_res_client_id_value_iterator_t xcb_res_query_client_ids_ids_iterator(
    const xcb_res_query_client_ids_reply_t* R) {
    return xcb_res().xcb_res_query_client_ids_ids_iterator(R);
}

void xcb_res_client_id_value_next(xcb_res_client_id_value_iterator_t* i) {
    xcb_res().xcb_res_client_id_value_next(i);
}

uint32_t* xcb_res_client_id_value_value(const xcb_res_client_id_value_t* R) {
    return xcb_res().xcb_res_client_id_value_value(R);
}

int xcb_res_client_id_value_value_length(const xcb_res_client_id_value_t* R) {
    return xcb_res().xcb_res_client_id_value_value_length(R);
}
