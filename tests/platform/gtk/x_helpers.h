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
