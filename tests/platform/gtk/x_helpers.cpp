#include "x_helpers.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace ov {

unsigned long xidOf(GtkWidget* widget) {
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  return window ? GDK_WINDOW_XID(window) : 0;
}

bool sendClose(unsigned long xid) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(dpy, xid, False, NoEventMask, &ev);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace ov

namespace ov {

ForeignWindow::ForeignWindow(int x, int y, int width, int height) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  display_ = dpy;
  id_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 0, 0xffffff);
  XStoreName(dpy, id_, "foreign");
  XMapWindow(dpy, id_);
  XSync(dpy, False);
}

ForeignWindow::~ForeignWindow() {
  // Closing the connection destroys its window as well.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace ov
