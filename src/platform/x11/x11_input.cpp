#include "platform/x11/x11_input.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/x11/x11_display_loss.h"
#include "platform/x11/x11_quiet_display.h"

namespace ov {

// Virtual-key codes of the Windows keyboard.
namespace {
namespace vk {
constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kClear = 0x0C, kReturn = 0x0D, kShift = 0x10,
                        kControl = 0x11, kMenu = 0x12, kPause = 0x13, kCapital = 0x14,
                        kConvert = 0x1C, kNonConvert = 0x1D, kEscape = 0x1B, kSpace = 0x20,
                        kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25,
                        kUp = 0x26, kRight = 0x27, kDown = 0x28, kSelect = 0x29, kPrint = 0x2A,
                        kExecute = 0x2B, kSnapshot = 0x2C, kInsert = 0x2D, kDelete = 0x2E,
                        kHelp = 0x2F, k0 = 0x30, k9 = 0x39, kA = 0x41, kZ = 0x5A, kLWin = 0x5B,
                        kRWin = 0x5C, kApps = 0x5D, kSleep = 0x5F, kNumpad0 = 0x60, kNumpad9 = 0x69,
                        kMultiply = 0x6A, kAdd = 0x6B, kSeparator = 0x6C, kSubtract = 0x6D,
                        kDecimal = 0x6E, kDivide = 0x6F, kF1 = 0x70, kF24 = 0x87, kNumLock = 0x90,
                        kScroll = 0x91, kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2,
                        kRControl = 0xA3, kLMenu = 0xA4, kRMenu = 0xA5, kBrowserBack = 0xA6,
                        kBrowserForward = 0xA7, kBrowserRefresh = 0xA8, kBrowserStop = 0xA9,
                        kBrowserSearch = 0xAA, kBrowserFavorites = 0xAB, kBrowserHome = 0xAC,
                        kVolumeMute = 0xAD, kVolumeDown = 0xAE, kVolumeUp = 0xAF, kMediaNext = 0xB0,
                        kMediaPrev = 0xB1, kMediaStop = 0xB2, kMediaPlayPause = 0xB3,
                        kLaunchMail = 0xB4, kOem1 = 0xBA, kOemPlus = 0xBB, kOemComma = 0xBC,
                        kOemMinus = 0xBD, kOemPeriod = 0xBE, kOem2 = 0xBF, kOem3 = 0xC0,
                        kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE, kOem102 = 0xE2;
}  // namespace vk
}  // namespace

std::uint32_t keysymForVirtualKey(std::uint16_t code, bool extended) {
  if (code >= vk::kA && code <= vk::kZ) return XK_a + (code - vk::kA);
  if (code >= vk::k0 && code <= vk::k9) return XK_0 + (code - vk::k0);
  if (code >= vk::kF1 && code <= vk::kF24) return XK_F1 + (code - vk::kF1);
  if (code >= vk::kNumpad0 && code <= vk::kNumpad9) return XK_KP_0 + (code - vk::kNumpad0);
  // Keys whose extended form is the dedicated key and whose plain form the keypad's.
  auto nav = [&](KeySym dedicated, KeySym keypad) {
    return static_cast<std::uint32_t>(extended ? dedicated : keypad);
  };
  switch (code) {
    case vk::kBack:
      return XK_BackSpace;
    case vk::kTab:
      return XK_Tab;
    case vk::kClear:
      return nav(XK_Clear, XK_KP_Begin);
    case vk::kReturn:
      return extended ? XK_KP_Enter : XK_Return;
    case vk::kShift:
      return XK_Shift_L;
    case vk::kControl:
      return extended ? XK_Control_R : XK_Control_L;
    case vk::kMenu:
      return extended ? XK_Alt_R : XK_Alt_L;
    case vk::kPause:
      return XK_Pause;
    case vk::kCapital:
      return XK_Caps_Lock;
    case vk::kConvert:
      return XK_Henkan;
    case vk::kNonConvert:
      return XK_Muhenkan;
    case vk::kEscape:
      return XK_Escape;
    case vk::kSpace:
      return XK_space;
    case vk::kPrior:
      return nav(XK_Prior, XK_KP_Prior);
    case vk::kNext:
      return nav(XK_Next, XK_KP_Next);
    case vk::kEnd:
      return nav(XK_End, XK_KP_End);
    case vk::kHome:
      return nav(XK_Home, XK_KP_Home);
    case vk::kLeft:
      return nav(XK_Left, XK_KP_Left);
    case vk::kUp:
      return nav(XK_Up, XK_KP_Up);
    case vk::kRight:
      return nav(XK_Right, XK_KP_Right);
    case vk::kDown:
      return nav(XK_Down, XK_KP_Down);
    case vk::kSelect:
      return XK_Select;
    case vk::kPrint:
      return XK_Print;
    case vk::kExecute:
      return XK_Execute;
    case vk::kSnapshot:
      return XK_Print;
    case vk::kInsert:
      return nav(XK_Insert, XK_KP_Insert);
    case vk::kDelete:
      return nav(XK_Delete, XK_KP_Delete);
    case vk::kHelp:
      return XK_Help;
    case vk::kLWin:
      return XK_Super_L;
    case vk::kRWin:
      return XK_Super_R;
    case vk::kApps:
      return XK_Menu;
    case vk::kSleep:
      return XF86XK_Sleep;
    case vk::kMultiply:
      return XK_KP_Multiply;
    case vk::kAdd:
      return XK_KP_Add;
    case vk::kSeparator:
      return XK_KP_Separator;
    case vk::kSubtract:
      return XK_KP_Subtract;
    case vk::kDecimal:
      return XK_KP_Decimal;
    case vk::kDivide:
      return XK_KP_Divide;
    case vk::kNumLock:
      return XK_Num_Lock;
    case vk::kScroll:
      return XK_Scroll_Lock;
    case vk::kLShift:
      return XK_Shift_L;
    case vk::kRShift:
      return XK_Shift_R;
    case vk::kLControl:
      return XK_Control_L;
    case vk::kRControl:
      return XK_Control_R;
    case vk::kLMenu:
      return XK_Alt_L;
    case vk::kRMenu:
      return XK_Alt_R;
    case vk::kBrowserBack:
      return XF86XK_Back;
    case vk::kBrowserForward:
      return XF86XK_Forward;
    case vk::kBrowserRefresh:
      return XF86XK_Refresh;
    case vk::kBrowserStop:
      return XF86XK_Stop;
    case vk::kBrowserSearch:
      return XF86XK_Search;
    case vk::kBrowserFavorites:
      return XF86XK_Favorites;
    case vk::kBrowserHome:
      return XF86XK_HomePage;
    case vk::kVolumeMute:
      return XF86XK_AudioMute;
    case vk::kVolumeDown:
      return XF86XK_AudioLowerVolume;
    case vk::kVolumeUp:
      return XF86XK_AudioRaiseVolume;
    case vk::kMediaNext:
      return XF86XK_AudioNext;
    case vk::kMediaPrev:
      return XF86XK_AudioPrev;
    case vk::kMediaStop:
      return XF86XK_AudioStop;
    case vk::kMediaPlayPause:
      return XF86XK_AudioPlay;
    case vk::kLaunchMail:
      return XF86XK_Mail;
    case vk::kOem1:
      return XK_semicolon;
    case vk::kOemPlus:
      return XK_equal;
    case vk::kOemComma:
      return XK_comma;
    case vk::kOemMinus:
      return XK_minus;
    case vk::kOemPeriod:
      return XK_period;
    case vk::kOem2:
      return XK_slash;
    case vk::kOem3:
      return XK_grave;
    case vk::kOem4:
      return XK_bracketleft;
    case vk::kOem5:
      return XK_backslash;
    case vk::kOem6:
      return XK_bracketright;
    case vk::kOem7:
      return XK_apostrophe;
    case vk::kOem102:
      return XK_less;
    default:
      return 0;
  }
}

std::uint32_t keysymForCodePoint(char32_t c) {
  if (c == U'\r' || c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c == U'\b') return XK_BackSpace;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (c < 0x100) return static_cast<std::uint32_t>(c);
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

namespace {

// Keycodes borrowed at once for typing, so that a keycode is remapped again only several
// characters later.
constexpr size_t kTextKeycodes = 16;
// Pause after each typed character, and before borrowed keycodes are given back, so that the
// receiving application has read the keymap that was current for its key events.
constexpr auto kKeystrokeGap = std::chrono::milliseconds(5);
constexpr auto kRestoreGrace = std::chrono::milliseconds(150);
// Clicks turned at most by one wheel call.
constexpr int kMaxWheelClicks = 100;

}  // namespace

// X errors of our connections are expected (windows vanish while we look at them) and ignored;
// everything else goes to the handler that was installed before ours.
namespace {
std::once_flag gInitOnce;
XErrorHandler gPreviousHandler = nullptr;
std::mutex gDisplaysMu;  // guards gDisplays
std::set<Display*> gDisplays;

int ignoreOwnErrors(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(gDisplaysMu);
    if (gDisplays.count(dpy)) return 0;
  }
  return gPreviousHandler ? gPreviousHandler(dpy, event) : 0;
}
}  // namespace

Result<Display*> openQuietDisplay(const std::string& name) {
  std::call_once(gInitOnce, [] {
    XInitThreads();
    gPreviousHandler = XSetErrorHandler(ignoreOwnErrors);
  });
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) {
    const char* env = std::getenv("DISPLAY");
    return errorf("cannot open X display %q", name.empty() ? (env ? env : "") : name);
  }
  std::lock_guard lock(gDisplaysMu);
  gDisplays.insert(dpy);
  return dpy;
}

void closeQuietDisplay(Display* dpy) {
  {
    std::lock_guard lock(gDisplaysMu);
    gDisplays.erase(dpy);
  }
  XCloseDisplay(dpy);
}

struct X11InputInjector::Conn {
  Display* dpy = nullptr;  // null once a broken connection was closed
  std::string displayName;
  int screen = 0;
  Window root = None;

  // Set by the loss handler, inside Xlib, on the thread that met the loss; only that thread may
  // close the broken connection (Xlib keeps it locked for it), which it does before it lets go
  // of the injector's lock.
  ConnectionLoss loss;

  struct HeldKey {
    KeyCode code = 0;
    bool borrowed = false;  // a spare keycode mapped for this key
  };
  std::map<std::uint16_t, HeldKey> held;  // virtual-key code → the key that was pressed
  std::set<unsigned int> buttons;         // pointer buttons pressed and not released
  // Spare keycodes set aside by a text being typed; whoever gives them back first unmaps them.
  std::set<KeyCode> lent;
  bool closed = false;         // after Close nothing is injected
  std::uint64_t textCuts = 0;  // raised to cut short every text being typed now
  int typing = 0;              // texts being typed now

  ~Conn() {
    if (!dpy) return;
    if (loss.happened()) {
      endIfLost();
      return;
    }
    releaseEverything();
    forgetSecondaryConnection(dpy);
    closeQuietDisplay(dpy);
  }

  // False once the connection broke: a call into it from another thread would block for ever.
  bool usable() const { return dpy && !loss.happened(); }

  // Closes the broken connection when this thread met the loss; input then goes on without
  // injecting anything (the technician keeps the view). Only our connection ended unless the
  // server itself is gone too (then the process ends).
  void endIfLost() {
    if (!dpy) return;
    std::optional<std::string> why = loss.metHere();
    if (!why) return;
    logf("input stopped: %s; nothing more is injected", *why);
    held.clear();
    buttons.clear();
    lent.clear();
    forgetSecondaryConnection(dpy);
    closeQuietDisplay(dpy);
    dpy = nullptr;
    if (serverStillThere(displayName))
      logf("input: the X server at %s is still there; only the input's connection ended",
           displayName);
  }

  // Nothing stays pressed, and borrowed and lent keycodes go back empty.
  void releaseEverything() {
    if (!usable()) return;
    for (unsigned int number : buttons)
      XTestFakeButtonEvent(dpy, number, False, CurrentTime);
    buttons.clear();
    for (const auto& entry : held) {
      XTestFakeKeyEvent(dpy, entry.second.code, False, CurrentTime);
      if (entry.second.borrowed) unmap(entry.second.code);
    }
    held.clear();
    for (KeyCode code : lent)
      unmap(code);
    lent.clear();
    XSync(dpy, False);
  }

  // Waits until the server has handled every request, and drops the events that arrived (keymap
  // notifications; the keymap is read afresh where it matters).
  void sync() {
    XSync(dpy, False);
    while (!loss.happened() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
  }

  struct Keymap {
    int min = 0, max = -1, per = 0;
    std::vector<KeySym> syms;
    KeySym at(int code, int index) const {
      if (code < min || code > max || index >= per) return NoSymbol;
      return syms[static_cast<size_t>((code - min) * per + index)];
    }
  };

  Keymap keymap() {
    Keymap m;
    XDisplayKeycodes(dpy, &m.min, &m.max);
    if (m.max < m.min) return m;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.per);
    if (!syms) {
      m.max = m.min - 1;
      return m;
    }
    m.syms.assign(syms, syms + static_cast<size_t>((m.max - m.min + 1) * m.per));
    XFree(syms);
    return m;
  }

  // The keycode whose first symbol is `sym` (so that it types `sym` without modifiers); 0 when
  // no key carries it there.
  static KeyCode keycodeFor(const Keymap& m, KeySym sym) {
    for (int code = m.min; code <= m.max; ++code) {
      if (m.at(code, 0) == sym) return static_cast<KeyCode>(code);
    }
    return 0;
  }

  std::set<KeyCode> heldCodes() const {
    std::set<KeyCode> codes;
    for (const auto& [vk, key] : held)
      codes.insert(key.code);
    return codes;
  }

  // Keycodes without any symbol, other than the ones held down or lent to a text now.
  std::vector<KeyCode> spareKeycodes(const Keymap& m) const {
    std::set<KeyCode> busy = heldCodes();
    busy.insert(lent.begin(), lent.end());
    std::vector<KeyCode> out;
    for (int code = m.max; code >= m.min && code > 8; --code) {
      bool empty = true;
      for (int i = 0; i < m.per && empty; ++i)
        empty = m.at(code, i) == NoSymbol;
      if (empty && !busy.count(static_cast<KeyCode>(code)))
        out.push_back(static_cast<KeyCode>(code));
    }
    return out;
  }

  // True when no modifier other than Num Lock is in effect and the first layout group is active,
  // so that a key types its first symbol.
  bool modifiersClear() {
    Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask))
      return false;
    constexpr unsigned int kGroupBits = 3u << 13;
    constexpr unsigned int kBlocking =
        ShiftMask | LockMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask | kGroupBits;
    return (mask & kBlocking) == 0;
  }

  void mapTo(KeyCode code, KeySym sym) {
    KeySym syms[2] = {sym, sym};  // the same symbol with and without Shift
    XChangeKeyboardMapping(dpy, code, 2, syms, 1);
  }

  void unmap(KeyCode code) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, code, 2, none, 1);
  }

  void tap(KeyCode code) {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    sync();
  }
};

namespace {
// Held beside the injector's lock, after it: a loss met in the locked section is dealt with
// before the lock is let go.
template <typename C>
struct EndIfLostOnExit {
  C& conn;
  ~EndIfLostOnExit() { conn.endIfLost(); }
};
template <typename C>
EndIfLostOnExit(C&) -> EndIfLostOnExit<C>;
}  // namespace

X11InputInjector::X11InputInjector(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

X11InputInjector::~X11InputInjector() {
  Close();
  std::unique_lock lock(mu_);
  // A text still being typed on another thread touches the connection once more when it wakes.
  typingDone_.wait(lock, [this] { return conn_->typing == 0; });
  conn_.reset();
}

void X11InputInjector::Close() {
  std::lock_guard lock(mu_);
  EndIfLostOnExit endIfLost{*conn_};
  if (conn_->closed) return;
  conn_->closed = true;
  ++conn_->textCuts;
  conn_->releaseEverything();
}

void X11InputInjector::stopTyping() {
  std::lock_guard lock(mu_);
  ++conn_->textCuts;
}

Result<std::unique_ptr<X11InputInjector>> X11InputInjector::open(const std::string& display) {
  auto opened = openQuietDisplay(display);
  if (!opened) return opened.error();
  Display* dpy = *opened;
  auto conn = std::make_unique<Conn>();
  conn->dpy = dpy;
  conn->displayName = DisplayString(dpy);
  Conn* noted = conn.get();
  // Lives no longer than the connection: forgotten before it is closed.
  watchSecondaryConnection(dpy, [noted](std::string_view why) { noted->loss.note(why); });
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor)) {
    return Error("the X server has no XTest extension");
  }
  conn->screen = DefaultScreen(dpy);
  conn->root = RootWindow(dpy, conn->screen);
  // Our events pass while another client holds a server grab.
  XTestGrabControl(dpy, True);
  conn->sync();
  if (conn->loss.happened()) return Error("the input's X connection broke while it was opened");
  return std::unique_ptr<X11InputInjector>(new X11InputInjector(std::move(conn)));
}

void X11InputInjector::moveTo(const Monitor&, PixelPoint at) {
  std::lock_guard lock(mu_);
  EndIfLostOnExit endIfLost{*conn_};
  if (conn_->closed || !conn_->usable()) return;
  XTestFakeMotionEvent(conn_->dpy, conn_->screen, at.x, at.y, CurrentTime);
  conn_->sync();
}

void X11InputInjector::button(MouseButton button, bool down) {
  unsigned int number = button == MouseButton::kLeft ? 1 : button == MouseButton::kRight ? 3 : 2;
  std::lock_guard lock(mu_);
  EndIfLostOnExit endIfLost{*conn_};
  if (conn_->closed || !conn_->usable()) return;
  if (down) {
    conn_->buttons.insert(number);
  } else {
    conn_->buttons.erase(number);
  }
  XTestFakeButtonEvent(conn_->dpy, number, down ? True : False, CurrentTime);
  conn_->sync();
}

namespace {
void clicks(Display* dpy, unsigned int number, int count) {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy, number, True, CurrentTime);
    XTestFakeButtonEvent(dpy, number, False, CurrentTime);
  }
}
}  // namespace

void X11InputInjector::wheelVertical(int notches) {
  if (notches == 0) return;
  int count = std::min(notches < 0 ? -notches : notches, kMaxWheelClicks);
  std::lock_guard lock(mu_);
  EndIfLostOnExit endIfLost{*conn_};
  if (conn_->closed || !conn_->usable()) return;
  clicks(conn_->dpy, notches > 0 ? 4 : 5, count);
  conn_->sync();
}

void X11InputInjector::wheelHorizontal(int notches) {
  if (notches == 0) return;
  int count = std::min(notches < 0 ? -notches : notches, kMaxWheelClicks);
  std::lock_guard lock(mu_);
  EndIfLostOnExit endIfLost{*conn_};
  if (conn_->closed || !conn_->usable()) return;
  clicks(conn_->dpy, notches > 0 ? 7 : 6, count);
  conn_->sync();
}

void X11InputInjector::key(std::uint16_t virtualKey, bool down, bool extended) {
  KeySym sym = keysymForVirtualKey(virtualKey, extended);
  if (sym == 0) return;
  std::unique_lock lock(mu_);
  Conn& c = *conn_;
  EndIfLostOnExit endIfLost{c};
  if (c.closed || !c.usable()) return;
  auto held = c.held.find(virtualKey);
  if (!down) {
    if (held != c.held.end()) {
      Conn::HeldKey k = held->second;
      c.held.erase(held);
      XTestFakeKeyEvent(c.dpy, k.code, False, CurrentTime);
      if (!k.borrowed) {
        c.sync();
        return;
      }
      // The borrowed keycode stays set aside while the receiver reads the keymap of its release;
      // the lock is not held over that pause.
      c.lent.insert(k.code);
      c.sync();
      lock.unlock();
      std::this_thread::sleep_for(kRestoreGrace);
      lock.lock();
      if (c.lent.erase(k.code) && c.usable()) {
        c.unmap(k.code);
        c.sync();
      }
      return;
    }
    // A release without a press we made: let go of the key that carries the symbol now.
    if (KeyCode code = Conn::keycodeFor(c.keymap(), sym)) {
      XTestFakeKeyEvent(c.dpy, code, False, CurrentTime);
      c.sync();
    }
    return;
  }
  if (held != c.held.end()) {
    // Pressed again while down (auto-repeat): the same key once more.
    XTestFakeKeyEvent(c.dpy, held->second.code, True, CurrentTime);
    c.sync();
    return;
  }
  Conn::Keymap map = c.keymap();
  Conn::HeldKey k{Conn::keycodeFor(map, sym), false};
  if (k.code == 0) {
    std::vector<KeyCode> spare = c.spareKeycodes(map);
    if (spare.empty()) {
      logf("input: no spare keycode for keysym %x", static_cast<std::uint64_t>(sym));
      return;
    }
    k = {spare.front(), true};
    c.mapTo(k.code, sym);
  }
  c.held[virtualKey] = k;
  XTestFakeKeyEvent(c.dpy, k.code, True, CurrentTime);
  c.sync();
}

// A text is typed one keystroke at a time, each under the lock, with the pauses between them
// outside it: other input, a release of everything and Close pass between two characters. The
// keycodes the text borrows are set aside for it (in `lent`) for as long as it runs, so that no
// one else takes them, and Close gives them back when it comes first.
void X11InputInjector::typeText(std::u32string_view codePoints) {
  // Borrowed keycodes with the symbol each carries now. A character whose symbol is already on
  // one is typed with it; any other takes the keycode used longest ago. Every remapping makes
  // each client read the keymap again, so repeated characters should not cause one.
  struct Slot {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    size_t lastUse = 0;  // 0: not used yet
  };
  std::vector<Slot> slots;
  Conn::Keymap map;
  bool plain = false;
  std::uint64_t cuts = 0;
  {
    std::lock_guard lock(mu_);
    Conn& c = *conn_;
    EndIfLostOnExit endIfLost{c};
    if (c.closed || !c.usable()) return;
    map = c.keymap();
    std::vector<KeyCode> spare = c.spareKeycodes(map);
    if (spare.empty()) {
      logf("input: no spare keycode to type text");
      return;
    }
    // With no modifier in effect, a character that a key types on its own is typed with that key.
    plain = c.modifiersClear();
    for (size_t i = 0; i < spare.size() && i < kTextKeycodes; ++i) {
      slots.push_back({spare[i]});
      c.lent.insert(spare[i]);
    }
    cuts = c.textCuts;
    ++c.typing;
  }
  size_t keystrokes = 0;
  bool cut = false;
  for (size_t i = 0; i < codePoints.size() && !cut; ++i) {
    // CR LF is one line break.
    if (codePoints[i] == U'\n' && i > 0 && codePoints[i - 1] == U'\r') continue;
    KeySym sym = keysymForCodePoint(codePoints[i]);
    if (sym == 0) continue;
    {
      std::lock_guard lock(mu_);
      Conn& c = *conn_;
      EndIfLostOnExit endIfLost{c};
      if (c.closed || !c.usable() || c.textCuts != cuts) {
        cut = true;
        break;
      }
      if (KeyCode own = plain ? Conn::keycodeFor(map, sym) : 0; own && !c.heldCodes().count(own)) {
        c.tap(own);
      } else {
        auto slot =
            std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.sym == sym; });
        if (slot == slots.end()) {
          slot = std::min_element(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
            return a.lastUse < b.lastUse;
          });
          c.mapTo(slot->code, sym);
          slot->sym = sym;
        }
        slot->lastUse = ++keystrokes;
        c.tap(slot->code);
      }
    }
    std::this_thread::sleep_for(kKeystrokeGap);
  }
  // Cut short, the keycodes go back at once: the text ends here anyway.
  if (keystrokes != 0 && !cut) std::this_thread::sleep_for(kRestoreGrace);
  std::lock_guard lock(mu_);
  Conn& c = *conn_;
  EndIfLostOnExit endIfLost{c};
  bool unmapped = false;
  for (const Slot& slot : slots) {
    // Gone from `lent` when Close gave it back already.
    if (c.lent.erase(slot.code) && slot.lastUse != 0 && c.usable()) {
      c.unmap(slot.code);
      unmapped = true;
    }
  }
  if (unmapped && c.usable()) c.sync();
  if (--c.typing == 0) typingDone_.notify_all();
}

std::optional<PixelPoint> X11InputInjector::pointerPosition() {
  std::lock_guard lock(mu_);
  EndIfLostOnExit endIfLost{*conn_};
  if (conn_->closed || !conn_->usable()) return std::nullopt;
  Window rootReturn = None, child = None;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(conn_->dpy, conn_->root, &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                     &mask)) {
    return std::nullopt;  // the pointer is on another screen
  }
  return PixelPoint{rootX, rootY};
}

}  // namespace ov
