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
// through the window manager, on a connection of its own. The window lives as long as that
// connection, which the object closes when it goes.
class ForeignWindow {
 public:
  ForeignWindow(int x, int y, int width, int height);
  ~ForeignWindow();
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  // 0 when the display could not be opened.
  unsigned long id() const { return id_; }

 private:
  void* display_ = nullptr;  // the Display, kept opaque for the same reason as above
  unsigned long id_ = 0;
};

}  // namespace ov
