// A stand-in for libxcb-res that has the extension record but none of the
// functions, as a library older or other than the one the sidecar was
// built against might: the sidecar must take it for no library at all
// rather than call a function that is not there.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

extern "C" {
xcb_extension_t xcb_res_id = {"X-Resource", 0};
}
