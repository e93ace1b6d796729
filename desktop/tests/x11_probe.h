// A look at the X server from a test, as a window manager or a person sees
// it: the top-level windows in stacking order, their names, processes and
// whether they show, a window's picture, and the close request a title
// bar's button sends; a person's hands: the pointer and the keys, through
// the server's XTEST extension, so that a program gets them as from a real
// mouse and keyboard; the text a selection holds, as a paste reads it; and
// a system tray that a panel would provide. For tests that run under Xvfb
// with no window manager.
#pragma once

#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QImage>
#include <QRect>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/wait.h"

namespace desktest {

// Reply ownership and atoms, for the probe and the tray.
namespace x11 {

template <typename T>
std::unique_ptr<T, decltype(&std::free)> take(T* reply) {
  return std::unique_ptr<T, decltype(&std::free)>(reply, &std::free);
}

inline xcb_atom_t atom(xcb_connection_t* connection, const std::string& text) {
  auto reply = x11::take(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(text.size()), text.data()),
      nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace x11

// The pixels that differ from the picture's top-left one: what was drawn on
// its ground (0 for no picture, as a grab of a window not shown gives).
inline int drawnPixels(const QImage& picture) {
  if (picture.isNull()) return 0;
  const QRgb ground = picture.pixel(0, 0);
  int n = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) n += picture.pixel(x, y) != ground;
  return n;
}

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
    auto reply = x11::take(
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!reply) return windows;
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    windows.assign(children, children + xcb_query_tree_children_length(reply.get()));
    return windows;
  }

  bool viewable(xcb_window_t w) {
    auto reply = x11::take(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, w), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  QString name(xcb_window_t w) {
    const std::string bytes = property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
  }

  QRect geometry(xcb_window_t w) {
    auto reply =
        x11::take(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, w), nullptr));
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
    xcb_send_event(m_connection, 0, w, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
  }

  // The process that made the window (_NET_WM_PID); 0 when it does not say.
  uint32_t processOf(xcb_window_t w) {
    const std::string bytes = property(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    uint32_t pid = 0;
    if (bytes.size() == sizeof(pid)) std::memcpy(&pid, bytes.data(), sizeof(pid));
    return pid;
  }

  // The viewable top-level windows of a process, bottom first.
  std::vector<xcb_window_t> shownWindowsOf(uint32_t pid) {
    std::vector<xcb_window_t> windows;
    for (xcb_window_t w : stackingOrder())
      if (viewable(w) && processOf(w) == pid) windows.push_back(w);
    return windows;
  }

  // The window that has the keyboard's focus (0: none; 1: the window under
  // the pointer).
  xcb_window_t focus() {
    auto reply = x11::take(
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    return reply ? reply->focus : 0;
  }

  // Gives the window the keyboard's focus, as a window manager does when
  // the window is clicked (the server has none).
  void giveFocus(xcb_window_t w) {
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    roundTrip();
  }

  // ---- the pointer and the keys (XTEST)

  // The server offers XTEST (Xvfb does).
  bool canGiveInput() {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xtest());
    return extension && extension->present;
  }

  // Moves the pointer to (x, y) of the screen.
  void movePointer(int x, int y) {
    fakeInput(XCB_MOTION_NOTIFY, 0, x, y);
    xcb_flush(m_connection);
  }

  // A click of the left button at (x, y) of the screen, as a hand gives it:
  // the pointer moves there, the button goes down and up.
  void click(int x, int y) {
    fakeInput(XCB_MOTION_NOTIFY, 0, x, y);
    fakeInput(XCB_BUTTON_PRESS, 1);
    fakeInput(XCB_BUTTON_RELEASE, 1);
    roundTrip();
  }

  // A press and release of the key that gives keysym unshifted (0xff0d:
  // Return); false when the keyboard has no such key.
  bool pressKey(uint32_t keysym) { return pressKeys({}, keysym); }

  // A press and release of the key that gives keysym unshifted while the
  // keys of held (keysyms: 0xffe3 Control_L) are down, as a hand presses
  // Ctrl+A; false when the keyboard lacks one of them.
  bool pressKeys(const std::vector<uint32_t>& held, uint32_t keysym) {
    const KeyMap keys = keyMap();
    std::vector<uint8_t> down;
    for (uint32_t modifier : held) {
      const std::optional<Key> key = keys.find(modifier);
      if (!key || key->shifted) return false;
      down.push_back(key->code);
    }
    const std::optional<Key> key = keys.find(keysym);
    if (!key || key->shifted) return false;
    for (uint8_t code : down) fakeInput(XCB_KEY_PRESS, code);
    fakeInput(XCB_KEY_PRESS, key->code);
    fakeInput(XCB_KEY_RELEASE, key->code);
    for (auto code = down.rbegin(); code != down.rend(); ++code) fakeInput(XCB_KEY_RELEASE, *code);
    roundTrip();
    return true;
  }

  // Types text key by key as a person does, with Shift held for the
  // characters on a key's shifted level (printable ASCII, whose keysyms are
  // their codes); false, before typing anything, when a character is on no
  // key.
  bool typeText(const std::string& text) {
    const KeyMap keys = keyMap();
    const std::optional<Key> shift = keys.find(kShiftL);
    std::vector<Key> strokes;
    for (unsigned char c : text) {
      const std::optional<Key> key = c >= 0x20 && c < 0x7f ? keys.find(c) : std::nullopt;
      if (!key || (key->shifted && !shift)) return false;
      strokes.push_back(*key);
    }
    for (const Key& key : strokes) {
      if (key.shifted) fakeInput(XCB_KEY_PRESS, shift->code);
      fakeInput(XCB_KEY_PRESS, key.code);
      fakeInput(XCB_KEY_RELEASE, key.code);
      if (key.shifted) fakeInput(XCB_KEY_RELEASE, shift->code);
    }
    roundTrip();
    return true;
  }

  // ---- selections

  // The text that the owner of a selection hands over ("PRIMARY": what was
  // selected last, "CLIPBOARD": what was copied last), as a program that
  // pastes it asks for it (UTF8_STRING); empty when there is no owner or no
  // answer within limitMs.
  QString selectionText(const char* selection = "PRIMARY",
                        int limitMs = testsupport::kEventWaitMs) {
    if (!m_requestor) {
      m_requestor = xcb_generate_id(m_connection);
      xcb_create_window(m_connection, 0, m_requestor, m_root, -1, -1, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    const xcb_atom_t target = atom("UTF8_STRING");
    const xcb_atom_t into = atom("KELMORA_PROBE_SELECTION");
    xcb_delete_property(m_connection, m_requestor, into);
    xcb_convert_selection(m_connection, m_requestor, atom(selection), target, into,
                          XCB_CURRENT_TIME);
    xcb_flush(m_connection);
    // The owner answers with a SelectionNotify (property none: refused).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      while (auto event = x11::take(xcb_poll_for_event(m_connection))) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->requestor != m_requestor) continue;
        if (notify->property == XCB_ATOM_NONE) return QString();
        const std::string bytes = property(m_requestor, into, target);
        return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(m_connection)) return QString();
      pollfd wake = {xcb_get_file_descriptor(m_connection), POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(left.count()));
    }
  }

  // The window's picture as the screen shows it (24-bit screens).
  QImage grab(xcb_window_t w) {
    const QRect g = geometry(w);
    auto reply = x11::take(xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g.width(), g.height(), ~0u),
        nullptr));
    if (!reply) return QImage();
    const QImage view(xcb_get_image_data(reply.get()), g.width(), g.height(), QImage::Format_RGB32);
    return view.copy();
  }

 private:
  static xcb_extension_t& xtest() {
    static xcb_extension_t extension = {"XTEST", 0};
    return extension;
  }

  // XTEST's FakeInput: an event as from the real devices.
  void fakeInput(uint8_t type, uint8_t detail, int x = 0, int y = 0) {
    struct Request {
      uint8_t majorOpcode, minorOpcode;  // filled in by xcb
      uint16_t length;
      uint8_t type, detail;
      uint8_t pad0[2];
      uint32_t time;
      xcb_window_t root;
      uint8_t pad1[8];
      int16_t rootX, rootY;
      uint8_t pad2[7];
      uint8_t deviceId;
    } request{};
    static_assert(sizeof(Request) == 36, "XTEST FakeInput is 36 bytes");
    request.type = type;
    request.detail = detail;
    request.root = m_root;
    request.rootX = static_cast<int16_t>(x);
    request.rootY = static_cast<int16_t>(y);
    // xcb uses the two entries before the request's own.
    iovec parts[4] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    const xcb_protocol_request_t protocol = {2, &xtest(), 2 /* FakeInput */, 1};
    xcb_send_request(m_connection, 0, parts + 2, &protocol);
  }

  // Waits until the server has handled every request sent so far.
  void roundTrip() {
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
  }

  static constexpr uint32_t kShiftL = 0xffe1;

  // A key: its code, and whether the keysym is on its shifted level.
  struct Key {
    uint8_t code;
    bool shifted;
  };
  // The keyboard's mapping: keysyms by key code, unshifted and shifted.
  struct KeyMap {
    uint8_t first = 0;
    int perCode = 0;
    std::vector<xcb_keysym_t> keysyms;
    std::optional<Key> find(uint32_t keysym) const {
      const int count = perCode > 0 ? static_cast<int>(keysyms.size()) / perCode : 0;
      for (int level = 0; level < std::min(perCode, 2); ++level)
        for (int i = 0; i < count; ++i)
          if (keysyms[i * perCode + level] == keysym)
            return Key{static_cast<uint8_t>(first + i), level == 1};
      return std::nullopt;
    }
  };
  KeyMap keyMap() {
    KeyMap map;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    map.first = setup->min_keycode;
    const int count = setup->max_keycode - map.first + 1;
    auto reply = x11::take(xcb_get_keyboard_mapping_reply(
        m_connection,
        xcb_get_keyboard_mapping(m_connection, map.first, static_cast<uint8_t>(count)), nullptr));
    if (!reply) return map;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map.perCode = reply->keysyms_per_keycode;
    map.keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
  }

  xcb_atom_t atom(const char* text) { return x11::atom(m_connection, text); }

  std::string property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    auto reply = x11::take(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, w, name, type, 0, 1024), nullptr));
    if (!reply) return std::string();
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  xcb_connection_t* m_connection;
  xcb_window_t m_root = 0;
  // The window that selections are handed to (made on first use).
  xcb_window_t m_requestor = 0;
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
    const xcb_atom_t selection =
        x11::atom(m_connection, "_NET_SYSTEM_TRAY_S" + std::to_string(m_screenNumber));
    xcb_set_selection_owner(m_connection, m_window, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = root;
    manager.type = x11::atom(m_connection, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = m_window;
    xcb_send_event(m_connection, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&manager));
    auto owner = x11::take(xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, selection), nullptr));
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
