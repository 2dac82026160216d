#include "platform/x11/x11_own_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/x11/x11_display_loss.h"
#include "platform/x11/x11_quiet_display.h"

namespace ov {
namespace {

// How far the search for an application window goes below a top-level window.
constexpr int kMaxTreeDepth = 6;
constexpr size_t kMaxTreeNodes = 256;

}  // namespace

struct X11OwnWindows::Conn {
  Display* dpy = nullptr;  // null once a broken connection was closed
  int fd = -1;             // the connection's descriptor, set before the watcher starts
  std::string displayName;
  // Set by the loss handler, inside Xlib, on the thread that met the loss; only that thread may
  // close the broken connection (Xlib keeps it locked for it), which it does before it lets go
  // of the lock.
  ConnectionLoss loss;
  Window root = None;
  long ownPid = 0;
  Atom wmState = None, netWmPid = None, netActiveWindow = None;

  // The root window's children, bottom to top, kept from the server's structure events so that
  // the window under a point is found without asking the server. Whether one is ours is
  // learnt once and forgotten when something that decides it changes: a property that names
  // the application window or its process, or windows created, destroyed or moved below it.
  struct TopLevel {
    Window id = None;
    int x = 0, y = 0, w = 0, h = 0;  // outer edge, border included
    bool mapped = false;
    std::optional<bool> ours;  // unknown until asked
  };
  bool tracking = false;               // root's structure events selected and the list read
  std::vector<TopLevel> stack;         // bottom to top
  std::map<Window, Window> watchedIn;  // a watched window below a top-level → that top-level
  long restarts = 0;                   // times the list was read afresh after a disagreement

  ~Conn() {
    if (!dpy) return;
    if (loss.happened()) {
      endIfLost();
      return;
    }
    forgetSecondaryConnection(dpy);
    closeQuietDisplay(dpy);
  }

  // False once the connection broke: a call into it from another thread would block for ever.
  bool usable() const { return dpy && !loss.happened(); }

  // Closes the broken connection when this thread met the loss. Without it nothing can tell
  // our windows from others, so every window counts as ours from then on and the technician's
  // input reaches none. Only our connection ended unless the server itself is gone too.
  void endIfLost() {
    if (!dpy) return;
    std::optional<std::string> why = loss.metHere();
    if (!why) return;
    logf("own-window check stopped: %s; every window counts as ours", *why);
    forgetSecondaryConnection(dpy);
    closeQuietDisplay(dpy);
    dpy = nullptr;
    if (serverStillThere(displayName))
      logf(
          "input: the X server at %s is still there; only the own-window check's connection "
          "ended",
          displayName);
  }

  // Waits until the server has handled every request, and reads the events that arrived.
  void sync() {
    XSync(dpy, False);
    readEvents();
  }

  // Reads the events already received without waiting for more: window changes update the
  // list of top-level windows.
  void readEvents() {
    while (!loss.happened() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (tracking) windowEvent(ev);
    }
  }

  TopLevel* topLevel(Window w) {
    for (TopLevel& t : stack)
      if (t.id == w) return &t;
    return nullptr;
  }

  // Forgets what was learnt of `w`'s top-level window (`w` itself or a window below it).
  void forget(Window w) {
    Window top = w;
    if (auto it = watchedIn.find(w); it != watchedIn.end()) top = it->second;
    if (TopLevel* t = topLevel(top)) t->ours.reset();
  }

  void removeTopLevel(Window w) {
    std::erase_if(stack, [&](const TopLevel& t) { return t.id == w; });
    std::erase_if(watchedIn, [&](const auto& entry) { return entry.second == w; });
  }

  // Puts `w` right above `sibling` (None: at the bottom).
  void restack(Window w, Window sibling) {
    auto it =
        std::find_if(stack.begin(), stack.end(), [&](const TopLevel& t) { return t.id == w; });
    if (it == stack.end()) return;
    TopLevel t = *it;
    stack.erase(it);
    auto at = stack.begin();
    if (sibling != None) {
      at = std::find_if(stack.begin(), stack.end(),
                        [&](const TopLevel& s) { return s.id == sibling; });
      at = at == stack.end() ? stack.end() : at + 1;
    }
    stack.insert(at, t);
  }

  void addTopLevel(Window w, int x, int y, int width, int height, int border) {
    removeTopLevel(w);
    stack.push_back(
        TopLevel{w, x, y, width + 2 * border, height + 2 * border, false, std::nullopt});
  }

  void windowEvent(const XEvent& ev) {
    switch (ev.type) {
      case CreateNotify:
        if (ev.xcreatewindow.parent == root) {
          const XCreateWindowEvent& e = ev.xcreatewindow;
          addTopLevel(e.window, e.x, e.y, e.width, e.height, e.border_width);
          XSelectInput(dpy, e.window, PropertyChangeMask | SubstructureNotifyMask);
        } else {
          forget(ev.xcreatewindow.parent);
        }
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.event == root) {
          removeTopLevel(ev.xdestroywindow.window);
        } else {
          forget(ev.xdestroywindow.event);
          watchedIn.erase(ev.xdestroywindow.window);
        }
        break;
      case ReparentNotify: {
        const XReparentEvent& e = ev.xreparent;
        if (e.event == root && e.parent == root) {
          // A window comes up to the top level: its size is not in the event.
          XWindowAttributes a{};
          if (XGetWindowAttributes(dpy, e.window, &a))
            addTopLevel(e.window, e.x, e.y, a.width, a.height, a.border_width);
          XSelectInput(dpy, e.window, PropertyChangeMask | SubstructureNotifyMask);
          if (TopLevel* t = topLevel(e.window)) t->mapped = a.map_state != IsUnmapped;
        } else if (e.event == root) {
          removeTopLevel(e.window);
        } else {
          forget(e.event);
          forget(e.window);
        }
        break;
      }
      case ConfigureNotify:
        if (ev.xconfigure.event == root) {
          const XConfigureEvent& e = ev.xconfigure;
          if (TopLevel* t = topLevel(e.window)) {
            t->x = e.x;
            t->y = e.y;
            t->w = e.width + 2 * e.border_width;
            t->h = e.height + 2 * e.border_width;
            restack(e.window, e.above);
          }
        }
        break;
      case MapNotify:
        if (ev.xmap.event == root) {
          if (TopLevel* t = topLevel(ev.xmap.window)) t->mapped = true;
        } else {
          forget(ev.xmap.event);
        }
        break;
      case UnmapNotify:
        if (ev.xunmap.event == root) {
          if (TopLevel* t = topLevel(ev.xunmap.window)) t->mapped = false;
        } else {
          forget(ev.xunmap.event);
        }
        break;
      case CirculateNotify:
        if (ev.xcirculate.event == root) {
          Window w = ev.xcirculate.window;
          auto it = std::find_if(stack.begin(), stack.end(),
                                 [&](const TopLevel& t) { return t.id == w; });
          if (it != stack.end()) {
            TopLevel t = *it;
            stack.erase(it);
            if (ev.xcirculate.place == PlaceOnTop)
              stack.push_back(t);
            else
              stack.insert(stack.begin(), t);
          }
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.atom == netWmPid || ev.xproperty.atom == wmState)
          forget(ev.xproperty.window);
        break;
      default:
        break;
    }
  }

  // Starts following the top-level windows: root's structure events first, then the list, so
  // that no change falls between the two.
  void startTracking() {
    XSelectInput(dpy, root, SubstructureNotifyMask);
    Window rootReturn = None, parent = None;
    Window* kids = nullptr;
    unsigned int n = 0;
    stack.clear();
    watchedIn.clear();
    if (XQueryTree(dpy, root, &rootReturn, &parent, &kids, &n) && kids) {
      for (unsigned int i = 0; i < n; i++) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, kids[i], &a)) continue;  // gone meanwhile
        XSelectInput(dpy, kids[i], PropertyChangeMask | SubstructureNotifyMask);
        stack.push_back(TopLevel{kids[i], a.x, a.y, a.width + 2 * a.border_width,
                                 a.height + 2 * a.border_width, a.map_state != IsUnmapped,
                                 std::nullopt});
      }
    }
    if (kids) XFree(kids);
    tracking = true;
  }

  // The topmost mapped top-level window that takes input at `at`; None over the bare root.
  TopLevel* topLevelAt(PixelPoint at) {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (!it->mapped) continue;
      if (at.x >= it->x && at.y >= it->y && at.x < it->x + it->w && at.y < it->y + it->h)
        return &*it;
    }
    return nullptr;
  }

  // Whether the top-level window `t` shows one of our windows, learnt from the server once;
  // every window looked at on the way is watched for the changes that would alter the answer.
  bool topLevelOurs(TopLevel& t) {
    if (t.ours) return *t.ours;
    Window client = None;
    std::deque<std::pair<Window, int>> queue{{t.id, 0}};
    size_t visited = 0;
    while (!queue.empty() && visited < kMaxTreeNodes) {
      auto [w, depth] = queue.front();
      queue.pop_front();
      ++visited;
      if (w != t.id) {
        XSelectInput(dpy, w, PropertyChangeMask | SubstructureNotifyMask);
        watchedIn[w] = t.id;
      }
      if (hasWmState(w)) {
        client = w;
        break;
      }
      if (depth >= kMaxTreeDepth) continue;
      for (Window c : children(w))
        queue.emplace_back(c, depth + 1);
    }
    t.ours = (client != None && pidIsOurs(client)) || pidIsOurs(t.id);
    return *t.ours;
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

namespace {
// Held beside the lock, after it: a loss met in the locked section is dealt with before the
// lock is let go.
template <typename C>
struct EndIfLostOnExit {
  C& conn;
  ~EndIfLostOnExit() { conn.endIfLost(); }
};
template <typename C>
EndIfLostOnExit(C&) -> EndIfLostOnExit<C>;
}  // namespace

X11OwnWindows::X11OwnWindows(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

X11OwnWindows::~X11OwnWindows() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(mu_);
  conn_.reset();
}

void X11OwnWindows::watch(std::stop_token stop) {
  // Read without the lock: set before this thread started, and never changed.
  const int fd = conn_->fd;
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    // A connection that is gone is met (and reported) by the next question.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    std::lock_guard lock(mu_);
    EndIfLostOnExit endIfLost{*conn_};
    if (!conn_->usable()) return;
    conn_->readEvents();
  }
}

Result<std::shared_ptr<X11OwnWindows>> X11OwnWindows::open(const std::string& display, int ownPid) {
  auto opened = openQuietDisplay(display);
  if (!opened) return opened.error();
  Display* dpy = *opened;
  auto conn = std::make_unique<Conn>();
  conn->dpy = dpy;
  conn->fd = ConnectionNumber(dpy);
  conn->displayName = DisplayString(dpy);
  Conn* noted = conn.get();
  // Lives no longer than the connection: forgotten before it is closed.
  watchSecondaryConnection(dpy, [noted](std::string_view why) { noted->loss.note(why); });
  conn->root = DefaultRootWindow(dpy);
  conn->ownPid = ownPid > 0 ? ownPid : static_cast<long>(getpid());
  conn->wmState = XInternAtom(dpy, "WM_STATE", False);
  conn->netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
  conn->netActiveWindow = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  conn->startTracking();
  conn->sync();
  if (conn->loss.happened())
    return Error("the own-window check's X connection broke while it was opened");
  return std::shared_ptr<X11OwnWindows>(new X11OwnWindows(std::move(conn)));
}

bool X11OwnWindows::windowAtIsOurs(PixelPoint at) {
  std::lock_guard lock(mu_);
  Conn& c = *conn_;
  EndIfLostOnExit endIfLost{c};
  if (!c.usable()) return true;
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
  if (c.loss.happened()) return true;
  // The list kept for pointer moves should show the same window here; when it does not, it
  // missed a change and is read afresh.
  Conn::TopLevel* kept = c.topLevelAt(at);
  if ((kept ? kept->id : Window{None}) != (path.empty() ? Window{None} : path.front())) {
    ++c.restarts;
    c.startTracking();
    c.sync();
  }
  return ours;
}

bool X11OwnWindows::moveTargetIsOurs(PixelPoint at) {
  std::lock_guard lock(mu_);
  Conn& c = *conn_;
  EndIfLostOnExit endIfLost{c};
  if (!c.usable()) return true;
  // Only what the server has already sent is read: no round trip once the window under the
  // point is known.
  c.readEvents();
  if (c.loss.happened()) return true;
  Conn::TopLevel* top = c.topLevelAt(at);
  return top && c.topLevelOurs(*top);
}

long X11OwnWindows::listRestarts() {
  std::lock_guard lock(mu_);
  return conn_->restarts;
}

bool X11OwnWindows::activeWindowIsOurs() {
  std::lock_guard lock(mu_);
  Conn& c = *conn_;
  EndIfLostOnExit endIfLost{c};
  if (!c.usable()) return true;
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
  return ours || c.loss.happened();
}

}  // namespace ov
