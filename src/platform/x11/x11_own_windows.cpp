#include "platform/x11/x11_own_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "base/format.h"
#include "platform/x11/x11_quiet_display.h"

namespace ov {
namespace {

// How far the search for an application window goes below a top-level window.
constexpr int kMaxTreeDepth = 6;
constexpr size_t kMaxTreeNodes = 256;

}  // namespace

struct X11OwnWindows::Conn {
  Display* dpy = nullptr;
  Window root = None;
  long ownPid = 0;
  Atom wmState = None, netWmPid = None, netActiveWindow = None;

  ~Conn() {
    if (dpy) closeQuietDisplay(dpy);
  }

  // Waits until the server has handled every request, and drops the events that arrived.
  void sync() {
    XSync(dpy, False);
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
  }

  std::optional<unsigned long> cardinalProperty(Window w, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actualType, &format, &count,
                                &after, &data);
    std::optional<unsigned long> value;
    if (rc == Success && data && actualType == type && format == 32 && count >= 1) {
      value = reinterpret_cast<unsigned long*>(data)[0];
    }
    if (data) XFree(data);
    return value;
  }

  bool hasWmState(Window w) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy, w, wmState, 0, 0, False, AnyPropertyType, &actualType, &format,
                                &count, &after, &data);
    if (data) XFree(data);
    return rc == Success && actualType != None;
  }

  bool pidIsOurs(Window w) {
    if (w == None) return false;
    auto pid = cardinalProperty(w, netWmPid, XA_CARDINAL);
    return pid && static_cast<long>(*pid) == ownPid;
  }

  std::vector<Window> children(Window w) {
    Window rootReturn = None, parent = None;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, w, &rootReturn, &parent, &kids, &n) && kids) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  }

  Window parentOf(Window w) {
    Window rootReturn = None, parent = None;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &rootReturn, &parent, &kids, &n)) parent = None;
    if (kids) XFree(kids);
    return parent;
  }

  // The window carrying WM_STATE at or below `top`, breadth first; None when there is none.
  Window findClient(Window top) {
    std::deque<std::pair<Window, int>> queue{{top, 0}};
    size_t visited = 0;
    while (!queue.empty() && visited < kMaxTreeNodes) {
      auto [w, depth] = queue.front();
      queue.pop_front();
      ++visited;
      if (hasWmState(w)) return w;
      if (depth >= kMaxTreeDepth) continue;
      for (Window c : children(w))
        queue.emplace_back(c, depth + 1);
    }
    return None;
  }

  // True when the application window that `top` shows (found through `path`, the windows from
  // the top-level down towards the point of interest, then anywhere below it) is ours, or when
  // the top-level window itself is.
  bool topLevelIsOurs(Window top, const std::vector<Window>& path) {
    Window client = None;
    for (Window w : path) {
      if (hasWmState(w)) {
        client = w;
        break;
      }
    }
    if (client == None) client = findClient(top);
    if (client != None && pidIsOurs(client)) return true;
    return pidIsOurs(top);
  }
};

X11OwnWindows::X11OwnWindows(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

X11OwnWindows::~X11OwnWindows() {
  std::lock_guard lock(mu_);
  conn_.reset();
}

Result<std::shared_ptr<X11OwnWindows>> X11OwnWindows::open(const std::string& display, int ownPid) {
  Display* dpy = openQuietDisplay(display);
  if (!dpy) {
    const char* env = std::getenv("DISPLAY");
    return errorf("cannot open X display %q", display.empty() ? (env ? env : "") : display);
  }
  auto conn = std::make_unique<Conn>();
  conn->dpy = dpy;
  conn->root = DefaultRootWindow(dpy);
  conn->ownPid = ownPid > 0 ? ownPid : static_cast<long>(getpid());
  conn->wmState = XInternAtom(dpy, "WM_STATE", False);
  conn->netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
  conn->netActiveWindow = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  conn->sync();
  return std::shared_ptr<X11OwnWindows>(new X11OwnWindows(std::move(conn)));
}

bool X11OwnWindows::windowAtIsOurs(PixelPoint at) {
  std::lock_guard lock(mu_);
  Conn& c = *conn_;
  // Down from the root along the point: the top-level window (a window manager's frame, or
  // the application window itself), then whatever lies below it there.
  std::vector<Window> path;
  Window w = c.root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(c.dpy, c.root, w, at.x, at.y, &x, &y, &child)) break;
    if (child == None) break;
    path.push_back(child);
    w = child;
  }
  bool ours = !path.empty() && c.topLevelIsOurs(path.front(), path);
  c.sync();
  return ours;
}

bool X11OwnWindows::activeWindowIsOurs() {
  std::lock_guard lock(mu_);
  Conn& c = *conn_;
  Window active = None;
  if (auto w = c.cardinalProperty(c.root, c.netActiveWindow, XA_WINDOW)) {
    active = static_cast<Window>(*w);
  }
  if (active == None) {
    int revert = 0;
    XGetInputFocus(c.dpy, &active, &revert);
    if (active == PointerRoot) active = None;
  }
  bool ours = false;
  if (active != None && active != c.root) {
    // The active window may be the application window, its frame or a window inside it.
    std::vector<Window> path;
    for (Window w = active; w != None && w != c.root && path.size() < 64; w = c.parentOf(w)) {
      path.insert(path.begin(), w);
    }
    if (!path.empty()) ours = c.pidIsOurs(active) || c.topLevelIsOurs(path.front(), path);
  }
  c.sync();
  return ours;
}

}  // namespace ov
