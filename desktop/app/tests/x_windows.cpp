/*
 * Polls the window tree of an X display until a viewable window with exactly the wanted title
 * turns up, then sends it the close request a window manager would send. Each poll searches depth
 * first from the root window again, so windows created between polls are found. Both functions
 * share one connection, which is closed on success and on time-out alike.
 */
#include "x_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace tarvel::app::test {
namespace {

// The shown window titled `title` below `w`, searched through the whole tree; 0 when there is none.
::Window find_shown(Display* d, ::Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    const bool titled = title == name;
    XFree(name);
    XWindowAttributes attributes{};
    // IsViewable also needs every ancestor to be mapped, so a mapped window inside an unmapped
    // parent doesn't count.
    if (titled && XGetWindowAttributes(d, w, &attributes) != 0 && attributes.map_state == IsViewable)
      return w;
  }
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_shown(d, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool close_window_when_shown(const std::string& display, const std::string& title,
                             std::chrono::milliseconds hang, std::string& why) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    why = "can't open display " + display;
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + hang;
  ::Window shown = 0;
  while ((shown = find_shown(d, DefaultRootWindow(d), title)) == 0) {
    // Checked only after a failed search, so even a `hang` of zero gets one look.
    if (std::chrono::steady_clock::now() > give_up) {
      XCloseDisplay(d);
      why = "no window titled \"" + title + "\" was shown";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = shown;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // With NoEventMask the event goes to the client that created the window, whatever events it
  // selected.
  XSendEvent(d, shown, False, NoEventMask, &close);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace tarvel::app::test
