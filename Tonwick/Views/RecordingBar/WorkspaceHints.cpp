/*
 * Marks a Qt window on X11 as shown on every workspace by writing the EWMH desktop property and
 * adding the sticky state to the window's own state list, over the XCB connection Qt already
 * holds. Off X11, or when any of the three atoms cannot be had, it returns without a change. Each
 * atom costs one blocking round trip to the server, and the writes are flushed at the end so the
 * window manager has them before the show that follows.
 */
#include "Tonwick/Views/RecordingBar/WorkspaceHints.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace Tonwick::WorkspaceHints {

namespace {

// Interns with only_if_exists 0, so the server creates a missing name; a failed reply comes back
// as XCB_ATOM_NONE, and the reply is malloc'd by XCB, hence free().
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t value = reply->atom;
  std::free(reply);
  return value;
}

}  // namespace

void stayOnEveryWorkspace(QWindow& window) {
  // qGuiApp is null before the application object exists, and the X11 interface is null on other
  // platforms such as Wayland.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  // winId() creates the native window if it does not exist yet, so the properties can be set
  // before the first show.
  const auto id = static_cast<xcb_window_t>(window.winId());
  const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
  const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
  const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
  if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE) return;

  const std::uint32_t everyDesktop = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1,
                      &everyDesktop);

  // Qt keeps its own states (above, for one) in the same list and adds them to what it finds there.
  std::vector<xcb_atom_t> states;
  // Reads from offset 0 up to 64 values of 32 bits (the length counts 4-byte units), without
  // deleting the property.
  const auto cookie = xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64);
  if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
    // A window with no state list yet comes back with format 0 and type NONE, leaving states
    // empty, so sticky becomes the only entry.
    if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
      const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
      // The value length is in bytes; divided by 4 it gives the atom count for format 32.
      states.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
  }
  bool present = false;
  for (xcb_atom_t s : states) present = present || s == sticky;
  // The whole list is written back only when sticky is missing, so repeated shows never add it
  // twice.
  if (!present) {
    states.push_back(sticky);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
  }
  xcb_flush(connection);
}

}  // namespace Tonwick::WorkspaceHints
