#include "platform/linux/x11_shown_windows.h"

#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/xcb_library.h"

namespace sidecar {

namespace {

// The atoms we ask about, in the order of ATOM_NAMES.
enum AtomIndex : std::size_t {
    CLIENT_LIST_STACKING,
    CLIENT_LIST,
    SUPPORTING_WM_CHECK,
    WM_PID,
    WM_WINDOW_TYPE,
    WM_STATE,
    WM_STATE_HIDDEN,
    WM_STATE_SHADED,
    FRAME_EXTENTS,
    CLIENT_SHADOW,
    TYPE_NORMAL,
    FIRST_OTHER_TYPE,
};

// Every window type EWMH defines: the first of these in a window's type list
// is its type; names we do not know are passed over, as EWMH asks.
constexpr std::array<std::string_view, 24> ATOM_NAMES = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SHADED",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};

using Atoms = std::array<xcb_atom_t, ATOM_NAMES.size()>;

// Far more windows than any desktop holds; the list is read in one piece.
constexpr std::uint32_t MAX_LISTED_WINDOWS = 1u << 16;
constexpr std::uint32_t MAX_TYPES = 32;
constexpr std::uint32_t MAX_STATES = 64;
// In 32-bit units: room for any host name (at most 255 bytes).
constexpr std::uint32_t HOST_NAME_UNITS = 64;
// Far deeper than any manager nests a client in its frame; a window whose
// frame is not found within it is not taken.
constexpr int MAX_FRAME_DEPTH = 16;

// Whose word counts for where windows are and how they look.
enum class Manager {
    // A live EWMH window manager: its client lists say which windows are
    // applications', its frame extents and states how they look.
    ewmh,
    // No window manager: the root's children are the applications' windows,
    // as they are, with their own borders.
    none,
};

// Atoms that do not exist yet come back as XCB_ATOM_NONE: no window can
// then carry them, and asking creates nothing on the server.
std::optional<Atoms> intern_atoms(xcb_connection_t* connection, XcbReplyWaiter& waiter) {
    std::array<xcb_intern_atom_cookie_t, ATOM_NAMES.size()> cookies{};
    for (std::size_t i = 0; i < ATOM_NAMES.size(); ++i) {
        cookies[i] = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(ATOM_NAMES[i].size()),
                                     ATOM_NAMES[i].data());
    }
    Atoms atoms{};
    for (std::size_t i = 0; i < ATOM_NAMES.size(); ++i) {
        XcbReply<xcb_intern_atom_reply_t> reply = waiter.take<xcb_intern_atom_reply_t>(cookies[i]);
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (waiter.failed()) return std::nullopt;
    return atoms;
}

// Asks for a property unless its atom does not exist.
xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                       xcb_atom_t type, std::uint32_t units) {
    if (property == XCB_ATOM_NONE) return {0};
    return xcb_get_property(connection, 0, window, property, type, 0, units);
}

XcbReply<xcb_get_property_reply_t> take_property(XcbReplyWaiter& waiter, xcb_get_property_cookie_t cookie) {
    if (cookie.sequence == 0) return nullptr;
    return waiter.take<xcb_get_property_reply_t>(cookie);
}

// The 32-bit items of a property of the given type; empty when it is
// absent or of another type or format.
template <class Item>
std::vector<Item> items_of(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (reply == nullptr || reply->type != type || reply->format != 32) return {};
    const auto* first = static_cast<const Item*>(xcb_get_property_value(reply));
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / sizeof(Item);
    return std::vector<Item>(first, first + count);
}

// The requests for one listed window, sent together with every other's.
struct WindowRequests {
    xcb_window_t window = XCB_WINDOW_NONE;
    std::optional<xcb_query_tree_cookie_t> tree;  // for its parent, under a manager
    xcb_get_window_attributes_cookie_t attributes{};
    xcb_get_geometry_cookie_t geometry{};
    xcb_translate_coordinates_cookie_t position{};
    xcb_get_property_cookie_t pid{};
    xcb_get_property_cookie_t machine{};
    xcb_get_property_cookie_t types{};
    xcb_get_property_cookie_t transient_for{};
    xcb_get_property_cookie_t states{};
    xcb_get_property_cookie_t frame{};
    xcb_get_property_cookie_t shadow{};
    std::optional<xcb_res_query_client_ids_cookie_t> client_pid;
};

WindowRequests ask_about(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                         const Atoms& atoms, bool ask_client_pid, Manager manager) {
    WindowRequests asked;
    asked.window = window;
    if (manager == Manager::ewmh) asked.tree = xcb_query_tree(connection, window);
    asked.attributes = xcb_get_window_attributes(connection, window);
    asked.geometry = xcb_get_geometry(connection, window);
    asked.position = xcb_translate_coordinates(connection, window, root, 0, 0);
    asked.pid = ask_property(connection, window, atoms[WM_PID], XCB_ATOM_CARDINAL, 1);
    asked.machine =
        ask_property(connection, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, HOST_NAME_UNITS);
    asked.types = ask_property(connection, window, atoms[WM_WINDOW_TYPE], XCB_ATOM_ATOM, MAX_TYPES);
    asked.transient_for = ask_property(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
    asked.states = ask_property(connection, window, atoms[WM_STATE], XCB_ATOM_ATOM, MAX_STATES);
    asked.frame = ask_property(connection, window, atoms[FRAME_EXTENTS], XCB_ATOM_CARDINAL, 4);
    asked.shadow = ask_property(connection, window, atoms[CLIENT_SHADOW], XCB_ATOM_CARDINAL, 4);
    if (ask_client_pid) {
        // Any resource id names the connection that created it.
        const xcb_res_client_id_spec_t spec = {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        asked.client_pid = xcb_res_query_client_ids(connection, 1, &spec);
    }
    return asked;
}

// The window's type decides when it names one EWMH knows; otherwise a
// window is normal unless it is transient for another (a dialog, then).
bool is_normal(const std::vector<xcb_atom_t>& types, bool transient, const Atoms& atoms) {
    for (xcb_atom_t type : types) {
        if (type == XCB_ATOM_NONE) continue;
        if (type == atoms[TYPE_NORMAL]) return true;
        if (std::find(atoms.begin() + FIRST_OTHER_TYPE, atoms.end(), type) != atoms.end()) return false;
    }
    return !transient;
}

std::optional<pid_t> client_pid_of(XcbReply<xcb_res_query_client_ids_reply_t> reply) {
    if (!reply) return std::nullopt;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
        if (xcb_res_client_id_value_value_length(ids.data) < 1) continue;
        const std::uint32_t pid = *xcb_res_client_id_value_value(ids.data);
        if (pid > 0 && pid <= 0x7fffffffu) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

// Whether WM_CLIENT_MACHINE, when set, names a machine other than ours.
bool from_elsewhere(const xcb_get_property_reply_t* machine, const std::string& host_name) {
    if (machine == nullptr || machine->type != XCB_ATOM_STRING || machine->format != 8) return false;
    if (machine->bytes_after > 0) return true;  // longer than any host name
    std::string_view name(static_cast<const char*>(xcb_get_property_value(machine)),
                          static_cast<std::size_t>(xcb_get_property_value_length(machine)));
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return !name.empty() && name != host_name;
}

// Collects the answers for one window; none when it is not taken. Every
// reply is taken (and freed) whatever the outcome.
std::optional<ShownWindow> shown_window(WindowRequests& asked, const Atoms& atoms, Manager manager,
                                        const std::string& host_name, XcbReplyWaiter& waiter) {
    auto attributes = waiter.take<xcb_get_window_attributes_reply_t>(asked.attributes);
    auto geometry = waiter.take<xcb_get_geometry_reply_t>(asked.geometry);
    auto position = waiter.take<xcb_translate_coordinates_reply_t>(asked.position);
    auto pid = take_property(waiter, asked.pid);
    auto machine = take_property(waiter, asked.machine);
    auto types = take_property(waiter, asked.types);
    auto transient_for = take_property(waiter, asked.transient_for);
    auto states = take_property(waiter, asked.states);
    auto frame = take_property(waiter, asked.frame);
    auto shadow = take_property(waiter, asked.shadow);
    std::optional<pid_t> client_pid;
    if (asked.client_pid)
        client_pid = client_pid_of(waiter.take<xcb_res_query_client_ids_reply_t>(*asked.client_pid));

    if (!attributes || !geometry || !position) return std::nullopt;  // gone meanwhile
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || position->same_screen == 0) return std::nullopt;
    // Menus and tooltips, which no manager handles, and windows that only
    // take input, which nobody sees.
    if (attributes->override_redirect != 0 || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
        return std::nullopt;

    const bool transient = !items_of<xcb_window_t>(transient_for.get(), XCB_ATOM_WINDOW).empty();
    if (!is_normal(items_of<xcb_atom_t>(types.get(), XCB_ATOM_ATOM), transient, atoms)) return std::nullopt;

    // A window rolled up into its title bar (shaded) shows only that strip,
    // lower than MIN_WINDOW_SIDE: it is passed over as one too small is.
    // States and frames are the manager's word; once it is gone, they are
    // left over from it and tell nothing.
    if (manager == Manager::ewmh) {
        const std::vector<xcb_atom_t> state = items_of<xcb_atom_t>(states.get(), XCB_ATOM_ATOM);
        for (const AtomIndex passed_over : {WM_STATE_HIDDEN, WM_STATE_SHADED}) {
            if (atoms[passed_over] != XCB_ATOM_NONE &&
                std::find(state.begin(), state.end(), atoms[passed_over]) != state.end()) {
                return std::nullopt;
            }
        }
    }

    // The server's word (the kernel's credentials of the client's socket)
    // before the window's: a sandboxed client (Flatpak) gives its pid in a
    // namespace of its own, which no process out here has.
    std::optional<pid_t> owner = client_pid;
    const std::vector<std::uint32_t> said_pid = items_of<std::uint32_t>(pid.get(), XCB_ATOM_CARDINAL);
    if (!owner && !said_pid.empty() && said_pid[0] > 0 && said_pid[0] <= 0x7fffffffu &&
        !from_elsewhere(machine.get(), host_name)) {
        owner = static_cast<pid_t>(said_pid[0]);
    }
    if (!owner) return std::nullopt;

    // left, right, top, bottom; a frame the manager does not describe is
    // none. Without a manager, the window's own border is its frame.
    std::vector<std::uint32_t> extents;
    if (manager == Manager::ewmh) {
        extents = items_of<std::uint32_t>(frame.get(), XCB_ATOM_CARDINAL);
    } else {
        extents.assign(4, geometry->border_width);
    }
    extents.resize(4, 0);
    // A client that draws its own frame (GTK's client-side decoration) draws
    // its shadow inside its window, says how wide it is on each side, and
    // gets no frame from the manager: the shadow is not part of the window
    // as the user sees it, any more than on a Mac. Margins that leave
    // nothing of the window are not taken at their word.
    std::vector<std::uint32_t> margins = items_of<std::uint32_t>(shadow.get(), XCB_ATOM_CARDINAL);
    margins.resize(4, 0);
    if (std::uint64_t{margins[0]} + margins[1] >= geometry->width ||
        std::uint64_t{margins[2]} + margins[3] >= geometry->height) {
        margins.assign(4, 0);
    }
    const WindowBounds bounds = {
        static_cast<double>(position->dst_x) - extents[0] + margins[0],
        static_cast<double>(position->dst_y) - extents[2] + margins[2],
        static_cast<double>(geometry->width) + extents[0] + extents[1] - margins[0] - margins[1],
        static_cast<double>(geometry->height) + extents[2] + extents[3] - margins[2] - margins[3],
    };
    if (!(bounds.width >= MIN_WINDOW_SIDE) || !(bounds.height >= MIN_WINDOW_SIDE)) return std::nullopt;
    return ShownWindow{*owner, bounds};
}

// Whether the server offers X-Resource 1.2, which reports client pids.
bool has_client_pids(const xcb_res_query_version_reply_t* version) {
    return version != nullptr &&
           (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

}  // namespace

std::optional<std::vector<ShownWindow>> shown_windows(xcb_connection_t* connection, xcb_window_t root,
                                                      const std::string& host_name, XcbReplyWaiter& waiter) {
    // Without libxcb-res the server's pids cannot be asked for: as on a
    // server without the extension.
    xcb_extension_t* x_resource = x_resource_extension();
    if (x_resource != nullptr) xcb_prefetch_extension_data(connection, x_resource);
    std::optional<Atoms> atoms = intern_atoms(connection, waiter);
    if (!atoms) return std::nullopt;

    // The extension was asked for before the atoms, so its answer is here.
    const xcb_query_extension_reply_t* extension =
        x_resource != nullptr ? xcb_get_extension_data(connection, x_resource) : nullptr;
    std::optional<xcb_res_query_version_cookie_t> version_cookie;
    if (extension != nullptr && extension->present != 0)
        version_cookie = xcb_res_query_version(connection, 1, 2);
    const xcb_get_window_attributes_cookie_t root_cookie = xcb_get_window_attributes(connection, root);
    const xcb_get_property_cookie_t check_cookie =
        ask_property(connection, root, (*atoms)[SUPPORTING_WM_CHECK], XCB_ATOM_WINDOW, 1);
    const xcb_get_property_cookie_t stacking_cookie =
        ask_property(connection, root, (*atoms)[CLIENT_LIST_STACKING], XCB_ATOM_WINDOW, MAX_LISTED_WINDOWS);
    const xcb_get_property_cookie_t clients_cookie =
        ask_property(connection, root, (*atoms)[CLIENT_LIST], XCB_ATOM_WINDOW, MAX_LISTED_WINDOWS);
    const xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(connection, root);

    bool ask_client_pids = false;
    if (version_cookie) {
        ask_client_pids = has_client_pids(waiter.take<xcb_res_query_version_reply_t>(*version_cookie).get());
    }
    const auto root_attributes = waiter.take<xcb_get_window_attributes_reply_t>(root_cookie);
    const std::vector<xcb_window_t> check =
        items_of<xcb_window_t>(take_property(waiter, check_cookie).get(), XCB_ATOM_WINDOW);
    const std::vector<xcb_window_t> stacking =
        items_of<xcb_window_t>(take_property(waiter, stacking_cookie).get(), XCB_ATOM_WINDOW);
    const std::vector<xcb_window_t> clients =
        items_of<xcb_window_t>(take_property(waiter, clients_cookie).get(), XCB_ATOM_WINDOW);
    const auto tree = waiter.take<xcb_query_tree_reply_t>(tree_cookie);
    if (waiter.failed() || !root_attributes || !tree) return std::nullopt;
    // The server's stacking of the root's children, bottom to top: the
    // frames a manager draws, or the windows themselves.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const std::vector<xcb_window_t> stacked(children, children + xcb_query_tree_children_length(tree.get()));

    // A manager that dies leaves its root properties behind: it is alive
    // while the window it names exists and names itself.
    bool manager_alive = false;
    if (!check.empty() && check[0] != XCB_WINDOW_NONE) {
        const std::vector<xcb_window_t> named = items_of<xcb_window_t>(
            take_property(
                waiter, ask_property(connection, check[0], (*atoms)[SUPPORTING_WM_CHECK], XCB_ATOM_WINDOW, 1))
                .get(),
            XCB_ATOM_WINDOW);
        manager_alive = named.size() == 1 && named[0] == check[0];
        if (waiter.failed()) return std::nullopt;
    }
    // Without one, another client holding the root's redirection is a
    // manager that says neither which windows it manages nor what it draws.
    if (!manager_alive && (root_attributes->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0) {
        return std::vector<ShownWindow>{};
    }
    const Manager manager = manager_alive ? Manager::ewmh : Manager::none;

    // The windows to look at, bottom to top as far as anyone says: the
    // manager's (its stacking list may be stale, so it only tells which
    // windows it manages), or the root's children.
    std::vector<xcb_window_t> candidates;
    if (manager == Manager::ewmh) {
        std::unordered_set<xcb_window_t> listed;
        for (const std::vector<xcb_window_t>* list : {&stacking, &clients}) {
            for (xcb_window_t window : *list) {
                if (listed.insert(window).second) candidates.push_back(window);
            }
        }
    } else {
        candidates = stacked;
    }

    std::vector<WindowRequests> asked;
    asked.reserve(candidates.size());
    for (xcb_window_t window : candidates) {
        asked.push_back(ask_about(connection, root, window, *atoms, ask_client_pids, manager));
    }

    // A taken window and where it is among the root's children.
    struct Taken {
        ShownWindow shown;
        std::size_t listed_at = 0;
        xcb_window_t reached = XCB_WINDOW_NONE;  // the ancestor still to climb from
        std::optional<std::size_t> stacked_at;
    };
    std::unordered_map<xcb_window_t, std::size_t> place;
    for (std::size_t i = 0; i < stacked.size(); ++i) place.emplace(stacked[i], i);
    const auto placed = [&](xcb_window_t window) -> std::optional<std::size_t> {
        const auto found = place.find(window);
        if (found == place.end()) return std::nullopt;
        return found->second;
    };

    std::vector<Taken> taken;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        xcb_window_t parent = XCB_WINDOW_NONE;
        if (asked[i].tree) {
            if (const auto reply = waiter.take<xcb_query_tree_reply_t>(*asked[i].tree))
                parent = reply->parent;
        }
        std::optional<ShownWindow> shown = shown_window(asked[i], *atoms, manager, host_name, waiter);
        if (!shown) continue;
        Taken window{*shown, i, XCB_WINDOW_NONE, std::nullopt};
        if (manager == Manager::none || parent == root) {
            window.stacked_at = placed(candidates[i]);
        } else if (parent != XCB_WINDOW_NONE) {
            window.stacked_at = placed(parent);
            if (!window.stacked_at) window.reached = parent;
        }
        taken.push_back(window);
    }
    if (waiter.failed()) return std::nullopt;

    // Up from windows nested deeper in their frames, a level for all of
    // them at a time.
    for (int depth = 1; depth < MAX_FRAME_DEPTH; ++depth) {
        std::vector<std::pair<Taken*, xcb_query_tree_cookie_t>> climbing;
        for (Taken& window : taken) {
            if (window.stacked_at || window.reached == XCB_WINDOW_NONE) continue;
            climbing.emplace_back(&window, xcb_query_tree(connection, window.reached));
        }
        if (climbing.empty()) break;
        for (auto& [window, cookie] : climbing) {
            const auto reply = waiter.take<xcb_query_tree_reply_t>(cookie);
            if (!reply || reply->parent == XCB_WINDOW_NONE) {
                window->reached = XCB_WINDOW_NONE;
            } else if (reply->parent == root) {
                window->stacked_at = placed(window->reached);
                if (!window->stacked_at) window->reached = XCB_WINDOW_NONE;
            } else {
                window->reached = reply->parent;
                window->stacked_at = placed(reply->parent);
            }
        }
        if (waiter.failed()) return std::nullopt;
    }

    std::erase_if(taken, [](const Taken& window) { return !window.stacked_at; });
    // Topmost first; windows in one child of the root (a manager's virtual
    // root) in the order the manager lists them.
    std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
        if (*a.stacked_at != *b.stacked_at) return *a.stacked_at > *b.stacked_at;
        return a.listed_at > b.listed_at;
    });
    std::vector<ShownWindow> shown;
    shown.reserve(taken.size());
    for (const Taken& window : taken) shown.push_back(window.shown);
    return shown;
}

}  // namespace sidecar
