// A look at the X server from a test, as a window manager or a person sees
// it: the top-level windows in stacking order, their names and whether they
// show, a window's picture, and the close request a title bar's button
// sends; and a system tray that a panel would provide. For tests that run
// under Xvfb with no window manager.
#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace desktest {

// Reply ownership and atoms, for the probe and the tray.
namespace x11 {

template <typename T>
std::unique_ptr<T, decltype(&std::free)> take(T* reply) {
  return std::unique_ptr<T, decltype(&std::free)>(reply, &std::free);
}

inline xcb_atom_t atom(xcb_connection_t* connection, const std::string& text) {
  auto reply = take(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(text.size()), text.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace x11

class X11Probe {
 public:
  X11Probe() : m_connection(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(m_connection)) return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
  }
  ~X11Probe() { xcb_disconnect(m_connection); }
  bool ok() const { return m_root != 0; }

  // The root's children, bottom first.
  std::vector<xcb_window_t> stackingOrder() {
    std::vector<xcb_window_t> windows;
    auto reply = x11::take(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!reply) return windows;
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    windows.assign(children, children + xcb_query_tree_children_length(reply.get()));
    return windows;
  }

  bool viewable(xcb_window_t w) {
    auto reply = x11::take(xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, w), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  QString name(xcb_window_t w) {
    const std::string bytes = property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
  }

  QRect geometry(xcb_window_t w) {
    auto reply = x11::take(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, w), nullptr));
    return reply ? QRect(reply->x, reply->y, reply->width, reply->height) : QRect();
  }

  // The first viewable top-level window with this name; 0 when none.
  xcb_window_t findShown(const QString& wanted) {
    for (xcb_window_t w : stackingOrder())
      if (viewable(w) && name(w) == wanted) return w;
    return 0;
  }

  // Asks the window to close, as a window manager's close button does.
  void requestClose(xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_connection, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
  }

  // The window's picture as the screen shows it (24-bit screens).
  QImage grab(xcb_window_t w) {
    const QRect g = geometry(w);
    auto reply = x11::take(xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g.width(), g.height(), ~0u), nullptr));
    if (!reply) return QImage();
    const QImage view(xcb_get_image_data(reply.get()), g.width(), g.height(), QImage::Format_RGB32);
    return view.copy();
  }

 private:
  xcb_atom_t atom(const char* text) { return x11::atom(m_connection, text); }

  std::string property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    auto reply = x11::take(xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, w, name, type, 0, 1024),
                                             nullptr));
    if (!reply) return std::string();
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  xcb_connection_t* m_connection;
  xcb_window_t m_root = 0;
};

// The system tray of the default screen as a panel provides it: a window
// that owns the selection _NET_SYSTEM_TRAY_S<screen> (announced with the
// MANAGER message), so that a Qt program on the server finds a tray
// (QSystemTrayIcon::isSystemTrayAvailable()). It embeds no icon: an icon's
// window stays where its program put it. The tray goes with the object.
class TrayOwner {
 public:
  TrayOwner() : m_connection(xcb_connect(nullptr, &m_screenNumber)) {
    if (xcb_connection_has_error(m_connection)) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < m_screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    m_window = xcb_generate_id(m_connection);
    xcb_create_window(m_connection, 0, m_window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selection = x11::atom(m_connection, "_NET_SYSTEM_TRAY_S" + std::to_string(m_screenNumber));
    xcb_set_selection_owner(m_connection, m_window, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = root;
    manager.type = x11::atom(m_connection, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = m_window;
    xcb_send_event(m_connection, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    auto owner = x11::take(
        xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, selection), nullptr));
    m_owns = owner && owner->owner == m_window;
  }
  ~TrayOwner() { xcb_disconnect(m_connection); }
  TrayOwner(const TrayOwner&) = delete;
  TrayOwner& operator=(const TrayOwner&) = delete;

  // True once the selection is this tray's.
  bool owns() const { return m_owns; }

 private:
  int m_screenNumber = 0;
  xcb_connection_t* m_connection;
  xcb_window_t m_window = 0;
  bool m_owns = false;
};

}  // namespace desktest
