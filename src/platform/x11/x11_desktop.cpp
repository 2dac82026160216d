#include "platform/x11/x11_desktop.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "platform/x11/x11_display_loss.h"

namespace ov {
namespace {

// Consecutive MIT-SHM failures after which a grabber stops trying it and reads with XGetImage.
constexpr int kShmFailureLimit = 3;

// X errors are delivered to one process-wide handler. Ours records the errors of a connection
// that the current thread is watching and hands every other error to the handler that was
// installed before it.
std::once_flag gInitOnce;
XErrorHandler gPreviousHandler = nullptr;

struct TrapState {
  Display* dpy = nullptr;
  int code = 0;  // first error seen; 0 when none
};
thread_local TrapState* tTrap = nullptr;

int trapErrors(Display* dpy, XErrorEvent* event) {
  if (tTrap && tTrap->dpy == dpy) {
    if (tTrap->code == 0) tTrap->code = event->error_code ? event->error_code : -1;
    return 0;
  }
  return gPreviousHandler ? gPreviousHandler(dpy, event) : 0;
}

// Watches the errors of `dpy` on this thread while it lives.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : previous_(tTrap) {
    state_.dpy = dpy;
    tTrap = &state_;
  }
  ~ErrorTrap() { tTrap = previous_; }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error so far, after the server has handled every request sent.
  int sync() {
    XSync(state_.dpy, False);
    return state_.code;
  }
  int code() const { return state_.code; }

 private:
  TrapState state_;
  TrapState* previous_;
};

Display* openDisplay(const std::string& name) {
  std::call_once(gInitOnce, [] {
    XInitThreads();
    gPreviousHandler = XSetErrorHandler(trapErrors);
  });
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

std::string displayLabel(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The root window's size, read from the server (it changes with the screen's resolution).
bool rootGeometry(Display* dpy, Window root, Rect& out) {
  ErrorTrap trap(dpy);
  Window r;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth) || trap.code()) return false;
  out = Rect{0, 0, static_cast<int>(w), static_cast<int>(h)};
  return true;
}

int maskShift(unsigned long mask) {
  return mask ? std::countr_zero(mask) : 0;
}
int maskBits(unsigned long mask) {
  return std::popcount(mask);
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  unsigned long v = (pixel & mask) >> maskShift(mask);
  int bits = maskBits(mask);
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  unsigned long max = (1ul << bits) - 1;
  return static_cast<std::uint8_t>(v * 255 / max);
}

// Copies rows [top, bottom) of an image into the frame layout at `dst` (row stride `stride`
// bytes), each to its own row.
void copyRows(XImage* image, int top, int bottom, std::uint8_t* dst, size_t stride) {
  const size_t rowBytes = static_cast<size_t>(image->width) * 4;
  const bool bgrx = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                    image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                    (image->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
  if (bgrx) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(image->data);
    if (stride == rowBytes && static_cast<size_t>(image->bytes_per_line) == rowBytes) {
      std::memcpy(dst + top * stride, src + top * rowBytes, rowBytes * (bottom - top));
      return;
    }
    for (int y = top; y < bottom; y++)
      std::memcpy(dst + y * stride, src + static_cast<size_t>(y) * image->bytes_per_line, rowBytes);
    return;
  }
  for (int y = top; y < bottom; y++) {
    std::uint8_t* p = dst + y * stride;
    for (int x = 0; x < image->width; x++, p += 4) {
      unsigned long pixel = XGetPixel(image, x, y);
      p[0] = channel(pixel, image->blue_mask);
      p[1] = channel(pixel, image->green_mask);
      p[2] = channel(pixel, image->red_mask);
      p[3] = 0;
    }
  }
}

void copyImage(XImage* image, std::uint8_t* dst, size_t stride) {
  copyRows(image, 0, image->height, dst, stride);
}

}  // namespace

int cursorCodeForName(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"left_ptr", cursor::kArrow},
      {"default", cursor::kArrow},
      {"xterm", cursor::kText},
      {"text", cursor::kText},
      {"watch", cursor::kBusy},
      {"wait", cursor::kBusy},
      {"crosshair", cursor::kCross},
      {"cross", cursor::kCross},
      {"hand1", cursor::kHand},
      {"hand2", cursor::kHand},
      {"pointer", cursor::kHand},
      {"fleur", cursor::kMove},
      {"move", cursor::kMove},
      {"all-scroll", cursor::kMove},
      {"sb_v_double_arrow", cursor::kResizeNS},
      {"ns-resize", cursor::kResizeNS},
      {"sb_h_double_arrow", cursor::kResizeWE},
      {"ew-resize", cursor::kResizeWE},
      {"fd_double_arrow", cursor::kResizeNESW},
      {"nesw-resize", cursor::kResizeNESW},
      {"bd_double_arrow", cursor::kResizeNWSE},
      {"nwse-resize", cursor::kResizeNWSE},
      {"not-allowed", cursor::kNotAllowed},
      {"crossed_circle", cursor::kNotAllowed},
      {"left_ptr_watch", cursor::kBackground},
      {"progress", cursor::kBackground},
  };
  for (const auto& [n, code] : kNames)
    if (n == name) return code;
  return cursor::kArrow;
}

// ---- displays and pointer ----

// The RandR notifications that may change the displays, selected on the root window; the
// event base of RandR on `dpy`, or -1 when the server has none.
int selectDisplayEvents(Display* dpy, Window root) {
  int event = 0, error = 0;
  if (!XRRQueryExtension(dpy, &event, &error)) return -1;
  ErrorTrap trap(dpy);
  XRRSelectInput(dpy, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  return trap.sync() ? -1 : event;
}

// Whether `event` is a RandR notification of a display change; keeps Xlib's idea of the
// screen's size current.
bool isDisplayEvent(XEvent& event, int randrEvent) {
  if (randrEvent < 0) return false;
  if (event.type == randrEvent + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&event);
    return true;
  }
  return event.type == randrEvent + RRNotify;
}

struct X11Desktop::Conn {
  Display* dpy = nullptr;
  Window root = 0;
  int randrEvent = -1;         // RandR's first event code, -1 without RandR notifications
  bool randrMonitors = false;  // RandR 1.5 or later
  bool xfixes = false;         // XFixes 2 or later (cursor names)
  ~Conn() {
    if (dpy) XCloseDisplay(dpy);
  }
};

Result<std::unique_ptr<X11Desktop>> X11Desktop::open(const std::string& display) {
  auto conn = std::make_unique<Conn>();
  conn->dpy = openDisplay(display);
  if (!conn->dpy) return errorf("cannot open X display %q", displayLabel(display));
  conn->root = DefaultRootWindow(conn->dpy);
  int event, error, major = 0, minor = 0;
  if (XRRQueryExtension(conn->dpy, &event, &error) && XRRQueryVersion(conn->dpy, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5)))
    conn->randrMonitors = true;
  conn->randrEvent = selectDisplayEvents(conn->dpy, conn->root);
  major = minor = 0;
  if (XFixesQueryExtension(conn->dpy, &event, &error) &&
      XFixesQueryVersion(conn->dpy, &major, &minor) && major >= 2)
    conn->xfixes = true;
  return std::unique_ptr<X11Desktop>(new X11Desktop(displayLabel(display), std::move(conn)));
}

// The open session's `lost`. It runs at most once, outside the lock, and close waits for a
// report that is running, so that none runs once close has returned.
struct X11Desktop::Openings {
  std::mutex mu;                 // guards lost, openId, reporting
  std::condition_variable idle;  // with mu: no report is running
  std::function<void(const std::string& why)> lost;
  std::uint64_t openId = 0;
  std::uint64_t nextId = 0;
  int reporting = 0;

  std::uint64_t open(std::function<void(const std::string& why)> onLost) {
    std::lock_guard lock(mu);
    lost = std::move(onLost);
    openId = ++nextId;
    return openId;
  }

  void close(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (id != openId) return;
    lost = nullptr;
    openId = 0;
    idle.wait(lock, [this] { return reporting == 0; });
  }

  void report(const std::string& why) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mu);
      fn = std::exchange(lost, nullptr);
      if (!fn) return;
      ++reporting;
    }
    fn(why);
    std::lock_guard lock(mu);
    --reporting;
    idle.notify_all();
  }
};

X11Desktop::X11Desktop(std::string displayName, std::unique_ptr<Conn> conn)
    : displayName_(std::move(displayName)),
      conn_(std::move(conn)),
      openings_(std::make_shared<Openings>()) {}

X11Desktop::~X11Desktop() = default;

// The X server asks nobody, and takes back only what a grabber's broken connection ends.
Result<DesktopGrant> X11Desktop::open(DesktopRequest request) {
  DesktopGrant grant;
  grant.pointer = request.input;
  grant.keyboard = request.input;
  grant.clipboard = true;
  grant.id = openings_->open(std::move(request.lost));
  return grant;
}

void X11Desktop::close(const DesktopGrant& grant) {
  openings_->close(grant.id);
}

std::vector<Monitor> X11Desktop::monitors() {
  std::vector<Monitor> out;
  std::lock_guard lock(mu_);
  Display* dpy = conn_->dpy;
  if (conn_->randrMonitors) {
    ErrorTrap trap(dpy);
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, conn_->root, True, &n);
    for (int i = 0; list && i < n; i++) {
      const XRRMonitorInfo& info = list[i];
      if (info.width <= 0 || info.height <= 0) continue;  // nothing to show: no number either
      Monitor m{info.x,
                info.y,
                info.width,
                info.height,
                format("Display %d", static_cast<int>(out.size()) + 1),
                false,
                ""};
      if (char* atom = info.name ? XGetAtomName(dpy, info.name) : nullptr) {
        m.key = atom;
        XFree(atom);
      }
      if (info.primary) {
        m.name += " (primary)";
        m.primary = true;
      }
      out.push_back(std::move(m));
    }
    if (list) XRRFreeMonitors(list);
  }
  if (out.empty()) {
    Rect root;
    if (!rootGeometry(dpy, conn_->root, root))
      root =
          Rect{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
    out.push_back(Monitor{0, 0, root.w, root.h, "Display 1 (primary)", true});
  }
  return out;
}

void X11Desktop::readDisplayEvents() {
  Display* dpy = conn_->dpy;
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (isDisplayEvent(event, conn_->randrEvent)) displayChanges_++;
  }
}

std::uint64_t X11Desktop::displaysVersion() {
  std::lock_guard lock(mu_);
  readDisplayEvents();
  return displayChanges_;
}

Monitor X11Desktop::screenBounds() {
  std::lock_guard lock(mu_);
  Display* dpy = conn_->dpy;
  Rect root;
  if (!rootGeometry(dpy, conn_->root, root))
    root =
        Rect{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
  return Monitor{0, 0, root.w, root.h, "", false};
}

std::unique_ptr<Capturer> X11Desktop::newCapturer() {
  return std::make_unique<X11Capturer>(
      displayName_, true,
      [openings = openings_](const std::string& why) { openings->report(why); });
}

int X11Desktop::cursorShape() {
  std::lock_guard lock(mu_);
  if (!conn_->xfixes) return cursor::kArrow;
  ErrorTrap trap(conn_->dpy);
  XFixesCursorImage* image = XFixesGetCursorImage(conn_->dpy);
  if (!image) return cursor::kArrow;
  bool empty = true;
  const size_t n = static_cast<size_t>(image->width) * image->height;
  for (size_t i = 0; i < n && empty; i++)
    if ((image->pixels[i] >> 24) & 0xff) empty = false;
  int code = cursor::kHidden;
  if (!empty) code = image->name ? cursorCodeForName(image->name) : cursor::kArrow;
  XFree(image);
  return code;
}

// ---- grabbing ----

struct X11Capturer::State {
  Display* dpy = nullptr;
  std::string displayName;  // the server's name for the connection, once connected
  // The grabber's calls all run on one thread, which is thus the one that meets the loss and
  // closes the connection; `lost` is set inside Xlib, `stopped` once it was closed.
  std::atomic<bool> lost{false};
  bool stopped = false;
  std::string lostWhy;
  std::function<void(const std::string& why)> onLost;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool shmUsable = false;  // the server offers MIT-SHM and it has not failed for good
  int shmFailures = 0;     // MIT-SHM failures in a row
  XShmSegmentInfo shm{};
  XImage* image = nullptr;  // the shared-memory image, `w` × `h`
  bool attached = false;
  int w = 0, h = 0;
  int rebuilds = 0;

  // Change tracking: the server reports drawing on the screen (DAMAGE) and pointer shape
  // changes (XFixes) as events on this connection.
  bool trackChanges = true;  // wanted by the owner
  Damage damage = 0;         // 0 while changes are not tracked
  XserverRegion region = 0;  // receives the damage taken each round
  int damageEvent = 0, fixesEvent = 0;
  bool damaged = true;           // damage was reported and not taken yet
  bool cursorChanged = true;     // the pointer shape changed and was not reported yet
  int randrEvent = -1;           // RandR's first event code; -1 without its notifications
  bool displaysChanged = false;  // RandR reported a change not reported yet

  Error connect(const std::string& name) {
    if (stopped) return stoppedError();
    if (dpy) return {};
    dpy = openDisplay(name);
    if (!dpy) return errorf("cannot open X display %q", displayLabel(name));
    displayName = DisplayString(dpy);
    // Lives no longer than the connection: forgotten before it is closed.
    watchSecondaryConnection(dpy, [this](std::string_view why) {
      if (lostWhy.empty()) lostWhy = std::string(why);
      lost.store(true);
    });
    int screen = DefaultScreen(dpy);
    root = RootWindow(dpy, screen);
    visual = DefaultVisual(dpy, screen);
    depth = DefaultDepth(dpy, screen);
    shmUsable = XShmQueryExtension(dpy);
    // Also without DAMAGE: a change of the displays wakes a wait on the connection.
    randrEvent = selectDisplayEvents(dpy, root);
    if (trackChanges) startTracking();
    return {};
  }

  // Without DAMAGE and XFixes 2 every round grabs and compares the whole display.
  void startTracking() {
    int error = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy, &damageEvent, &error) ||
        !XDamageQueryVersion(dpy, &major, &minor) ||
        !XFixesQueryExtension(dpy, &fixesEvent, &error) ||
        !XFixesQueryVersion(dpy, &major, &minor) || major < 2) {
      logf("screen: the X server reports no changes (DAMAGE or XFixes missing); polling");
      return;
    }
    ErrorTrap trap(dpy);
    damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    region = XFixesCreateRegion(dpy, nullptr, 0);
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    if (trap.sync()) {
      logf("screen: change tracking refused by the X server (X error %d); polling", trap.code());
      damage = 0;
      region = 0;
    }
  }

  bool tracking() const { return damage != 0; }

  // Reads the events already sent without waiting for more.
  void readEvents() {
    while (!lost.load() && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (tracking() && event.type == damageEvent + XDamageNotify) damaged = true;
      if (tracking() && event.type == fixesEvent + XFixesCursorNotify) cursorChanged = true;
      if (isDisplayEvent(event, randrEvent)) displaysChanged = true;
    }
  }

  // Takes the damage reported so far; the rows of `display` it touches. False when the server
  // refused, and then the caller knows nothing.
  bool takeDamage(const Monitor& display, int& top, int& bottom, std::vector<RowSpan>& spans) {
    top = bottom = 0;
    spans.clear();
    damaged = false;
    ErrorTrap trap(dpy);
    XDamageSubtract(dpy, damage, None, region);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region, &n);
    if (trap.code()) {
      if (rects) XFree(rects);
      return false;
    }
    for (int i = 0; i < n; i++) {
      const XRectangle& r = rects[i];
      const int x0 = std::max<int>(r.x, display.left);
      const int x1 = std::min<int>(r.x + r.width, display.left + display.width);
      const int y0 = std::max<int>(r.y, display.top);
      const int y1 = std::min<int>(r.y + r.height, display.top + display.height);
      if (x0 >= x1 || y0 >= y1) continue;
      addRowSpan(spans, y0 - display.top, y1 - display.top);
      if (top == bottom) {
        top = y0 - display.top;
        bottom = y1 - display.top;
      } else {
        top = std::min(top, y0 - display.top);
        bottom = std::max(bottom, y1 - display.top);
      }
    }
    if (rects) XFree(rects);
    return true;
  }

  void freeImage() {
    if (image) {
      if (attached) {
        XShmDetach(dpy, &shm);
        XSync(dpy, False);
      }
      XDestroyImage(image);  // frees the structure only; the pixels are the segment's
      image = nullptr;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = XShmSegmentInfo{};
    attached = false;
    w = h = 0;
  }

  // Attaches the segment with a checked request: its error comes back here on the reply path,
  // whatever process-wide error handler is installed (GTK's drops the errors of connections it
  // did not open, and swaps handlers while it traps its own errors).
  Error attachChecked() {
    xcb_connection_t* c = XGetXCBConnection(dpy);
    shm.shmseg = xcb_generate_id(c);
    xcb_void_cookie_t cookie =
        xcb_shm_attach_checked(c, static_cast<xcb_shm_seg_t>(shm.shmseg),
                               static_cast<std::uint32_t>(shm.shmid), shm.readOnly ? 1 : 0);
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (!error) return {};
    int code = error->error_code;
    std::free(error);
    // Typically a server that cannot see our memory: another machine, IPC namespace or container.
    return errorf("XShmAttach failed (X error %d)", code);
  }

  // Counts one more MIT-SHM failure in a row; at the limit, shared memory is off for good.
  void shmFailed(const Error& e) {
    if (++shmFailures < kShmFailureLimit) return;
    shmUsable = false;
    freeImage();
    logf("screen: MIT-SHM failed %d times in a row (%v); grabbing with XGetImage from now on",
         shmFailures, e);
  }

  // Makes the shared image exactly `width` × `height`.
  Error ensure(int width, int height) {
    if (image && w == width && h == height) return {};
    freeImage();
    rebuilds++;
    image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return Error("XShmCreateImage failed");
    size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      int err = errno;
      freeImage();
      return errorf("shmget failed: %s", std::strerror(err));
    }
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      int err = errno;
      shmctl(shm.shmid, IPC_RMID, nullptr);
      shm.shmaddr = nullptr;
      freeImage();
      return errorf("shmat failed: %s", std::strerror(err));
    }
    shm.readOnly = False;
    Error attachError = attachChecked();
    // Marked for removal now, the segment goes away with the last detach, also on a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (attachError) {
      freeImage();
      return attachError;
    }
    attached = true;
    w = width;
    h = height;
    return {};
  }

  void close() {
    if (lost.load()) {
      endLost();
      return;
    }
    freeImage();
    if (dpy) {
      forgetSecondaryConnection(dpy);
      XCloseDisplay(dpy);  // also frees the damage object and the region
    }
    dpy = nullptr;
    damage = 0;
    region = 0;
  }

  Error stoppedError() const { return Error("the screen capture stopped: " + lostWhy); }

  // Closes the broken connection (nothing more is asked of it) and reports the loss once. Only
  // our connection ended unless the server itself is gone too (then the process ends).
  void endLost() {
    if (!dpy) return;
    logf("screen capture stopped: %s", lostWhy);
    attached = false;  // the server forgot the segment with the connection
    freeImage();
    forgetSecondaryConnection(dpy);
    XCloseDisplay(dpy);
    dpy = nullptr;
    damage = 0;
    region = 0;
    stopped = true;
    if (serverStillThere(displayName))
      logf("screen: the X server at %s is still there; only the capture's connection ended",
           displayName);
    if (onLost) onLost(lostWhy);
  }
};

X11Capturer::X11Capturer(std::string displayName, bool trackChanges,
                         std::function<void(const std::string& why)> lost)
    : displayName_(std::move(displayName)),
      st_(std::make_unique<State>()),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  st_->trackChanges = trackChanges;
  st_->onLost = std::move(lost);
}

Error X11Capturer::endIfLost() {
  if (!st_->lost.load()) return {};
  st_->endLost();
  return st_->stoppedError();
}

X11Capturer::~X11Capturer() {
  st_->close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void X11Capturer::release() {
  st_->freeImage();
}

int X11Capturer::rebuilds() const {
  return st_->rebuilds;
}

bool X11Capturer::usingSharedMemory() const {
  return st_->attached;
}

bool X11Capturer::tracksChanges() const {
  return st_->tracking();
}

ScreenChanges X11Capturer::changes(const Monitor& display) {
  if (!st_->dpy) return {};
  st_->readEvents();
  if (endIfLost()) return {};
  const bool displays = std::exchange(st_->displaysChanged, false);
  if (!st_->tracking()) {
    ScreenChanges unknown;
    unknown.displays = displays;
    return unknown;
  }
  ScreenChanges out;
  out.displays = displays;
  out.known = true;
  out.cursor = std::exchange(st_->cursorChanged, false);
  if (st_->damaged && !st_->takeDamage(display, out.top, out.bottom, out.spans)) {
    if (endIfLost()) return {};
    ScreenChanges unknown;
    unknown.displays = displays;
    return unknown;
  }
  return out;
}

void X11Capturer::waitForChange(std::chrono::milliseconds limit) {
  if (!st_->dpy || !st_->tracking()) {
    Capturer::waitForChange(limit);
    takeWakeups();
    return;
  }
  st_->readEvents();
  if (endIfLost()) return;
  if (st_->damaged || st_->cursorChanged || st_->displaysChanged || limit.count() <= 0) return;
  // Without the eventfd a wake-up still ends the wait, at the latest after `limit`.
  pollfd fds[2] = {{ConnectionNumber(st_->dpy), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  (void)poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(limit.count()));
  takeWakeups();
  st_->readEvents();
  (void)endIfLost();
}

void X11Capturer::wake() {
  Capturer::wake();
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void X11Capturer::takeWakeups() {
  (void)wakeup_.take();
  std::uint64_t count = 0;
  if (wakeFd_ >= 0) (void)!::read(wakeFd_, &count, sizeof count);
}

Error X11Capturer::grab(const Monitor& display, std::vector<std::uint8_t>& frame) {
  Error e = grabNow(display, frame);
  if (Error stopped = endIfLost()) return stopped;
  return e;
}

Error X11Capturer::grabRows(const Monitor& display, int top, int bottom,
                            std::vector<std::uint8_t>& frame) {
  Error e = grabRowsNow(display, top, bottom, frame);
  if (Error stopped = endIfLost()) return stopped;
  return e;
}

Result<const std::uint8_t*> X11Capturer::grabOwn(const Monitor& display, int top, int bottom) {
  Result<const std::uint8_t*> own = grabOwnNow(display, top, bottom);
  if (Error stopped = endIfLost()) return stopped;
  return own;
}

Error X11Capturer::grabRowsNow(const Monitor& display, int top, int bottom,
                               std::vector<std::uint8_t>& frame) {
  const size_t stride = static_cast<size_t>(display.width) * 4;
  const bool partial = st_->dpy && st_->shmUsable && st_->image && st_->w == display.width &&
                       st_->h == display.height && frame.size() == stride * display.height &&
                       top >= 0 && top < bottom && bottom <= display.height;
  if (!partial) return grabNow(display, frame);
  Display* dpy = st_->dpy;
  Rect root;
  if (!rootGeometry(dpy, st_->root, root)) return Error("XGetGeometry failed");
  if (display.left < 0 || display.top < 0 || display.left + display.width > root.w ||
      display.top + display.height > root.h)
    return grabNow(display, frame);

  // The rows land at their own place in the shared image, so the rest of it stays as it was.
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const auto offset = static_cast<std::uint32_t>(top) * st_->image->bytes_per_line;
  auto cookie = xcb_shm_get_image(
      c, static_cast<xcb_drawable_t>(st_->root), static_cast<std::int16_t>(display.left),
      static_cast<std::int16_t>(display.top + top), static_cast<std::uint16_t>(display.width),
      static_cast<std::uint16_t>(bottom - top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
      static_cast<xcb_shm_seg_t>(st_->shm.shmseg), offset);
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, cookie, &error);
  std::free(reply);
  if (error) {
    std::free(error);
    return grabNow(display, frame);
  }
  copyRows(st_->image, top, bottom, frame.data(), stride);
  return {};
}

Result<const std::uint8_t*> X11Capturer::grabOwnNow(const Monitor& display, int top, int bottom) {
  const auto none = static_cast<const std::uint8_t*>(nullptr);
  if (Error e = checkDisplaySize(display.width, display.height)) return e;
  if (Error e = st_->connect(displayName_)) return e;
  if (!st_->shmUsable) return none;
  Display* dpy = st_->dpy;
  Rect root;
  if (!rootGeometry(dpy, st_->root, root)) return Error("XGetGeometry failed");
  if (display.left < 0 || display.top < 0 || display.left + display.width > root.w ||
      display.top + display.height > root.h)
    return none;
  const bool fresh = !st_->image || st_->w != display.width || st_->h != display.height;
  if (Error e = st_->ensure(display.width, display.height)) {
    st_->shmFailed(e);
    return none;
  }
  XImage* image = st_->image;
  const bool bgrx = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                    image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                    image->bytes_per_line == display.width * 4 &&
                    (image->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
  if (!bgrx) return none;
  if (fresh || top < 0 || bottom > display.height || top >= bottom) {
    top = 0;
    bottom = display.height;
  }
  // The rows land at their own place in the shared image.
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const auto offset = static_cast<std::uint32_t>(top) * image->bytes_per_line;
  auto cookie = xcb_shm_get_image(
      c, static_cast<xcb_drawable_t>(st_->root), static_cast<std::int16_t>(display.left),
      static_cast<std::int16_t>(display.top + top), static_cast<std::uint16_t>(display.width),
      static_cast<std::uint16_t>(bottom - top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
      static_cast<xcb_shm_seg_t>(st_->shm.shmseg), offset);
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, cookie, &error);
  std::free(reply);
  if (error) {
    const int code = error->error_code;
    std::free(error);
    // The picture is not whole any more: the next grab takes everything.
    st_->freeImage();
    Error e = errorf("XShmGetImage failed (X error %d)", code);
    st_->shmFailed(e);
    return e;
  }
  st_->shmFailures = 0;
  return reinterpret_cast<const std::uint8_t*>(image->data);
}

Error X11Capturer::grabShared(const Monitor& display, std::vector<std::uint8_t>& frame,
                              size_t stride) {
  if (Error e = st_->ensure(display.width, display.height)) return e;
  Display* dpy = st_->dpy;
  ErrorTrap trap(dpy);
  if (!XShmGetImage(dpy, st_->root, st_->image, display.left, display.top, AllPlanes) ||
      trap.code())
    return Error("XShmGetImage failed");
  copyImage(st_->image, frame.data(), stride);
  return {};
}

Error X11Capturer::grabNow(const Monitor& display, std::vector<std::uint8_t>& frame) {
  if (Error e = checkDisplaySize(display.width, display.height)) return e;
  if (Error e = st_->connect(displayName_)) return e;
  Display* dpy = st_->dpy;
  Rect root;
  if (!rootGeometry(dpy, st_->root, root)) return Error("XGetGeometry failed");

  const size_t stride = static_cast<size_t>(display.width) * 4;
  frame.resize(stride * display.height);
  const bool inside = display.left >= 0 && display.top >= 0 &&
                      display.left + display.width <= root.w &&
                      display.top + display.height <= root.h;
  if (inside && st_->shmUsable) {
    Error e = grabShared(display, frame, stride);
    if (!e) {
      st_->shmFailures = 0;
      return {};
    }
    // This frame is read the plain way; shared memory is tried again up to the limit.
    st_->shmFailed(e);
  }

  // Without shared memory, or for a display that reaches beyond the screen (whose outside
  // parts read as black): a plain XGetImage of the part on the screen.
  if (!inside) std::fill(frame.begin(), frame.end(), 0);
  int x0 = std::max(display.left, 0), y0 = std::max(display.top, 0);
  int x1 = std::min(display.left + display.width, root.w);
  int y1 = std::min(display.top + display.height, root.h);
  if (x0 >= x1 || y0 >= y1) return {};
  ErrorTrap trap(dpy);
  XImage* image = XGetImage(dpy, st_->root, x0, y0, static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!image || trap.code()) {
    if (image) XDestroyImage(image);
    return Error("XGetImage failed");
  }
  copyImage(image,
            frame.data() + static_cast<size_t>(y0 - display.top) * stride +
                static_cast<size_t>(x0 - display.left) * 4,
            stride);
  XDestroyImage(image);
  return {};
}

}  // namespace ov
