#pragma once
// X11 pieces of the window tests, kept apart because Xlib's macros clash with GoogleTest.

typedef struct _GtkWidget GtkWidget;

namespace ov {

// The X window of a realised widget, 0 when it has none.
unsigned long xidOf(GtkWidget* widget);
// Sends the window manager's close request (WM_DELETE_WINDOW), as the title bar's close does.
// False when the display could not be opened.
bool sendClose(unsigned long xid);

}  // namespace ov

namespace ov {

// Another client's top-level window at a root position, mapped and made the active window
// through the window manager; 0 when the display could not be opened. It stays until the test's
// X server goes.
unsigned long makeForeignWindow(int x, int y, int width, int height);

}  // namespace ov
