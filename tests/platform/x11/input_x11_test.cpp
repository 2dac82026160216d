// Input injection against a real X server with a window manager: run under
// tests/support/with-xvfb.sh --wm. Two test windows record what reaches them: a stranger's window
// (its _NET_WM_PID names another process) and one of ours (_NET_WM_PID of this process), which
// injected input must never reach. Without DISPLAY every test is skipped.

#include "platform/x11/x11_input.h"
#include "platform/x11/x11_own_windows.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "host/session_factory.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_peer.h"
#include "session/held_input.h"
#include "session/input.h"
#include "session/protocol.h"

// After gtest: Xlib defines macros such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace ov {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;  // how long an expected event may take to arrive

// One event as a test window received it.
struct Received {
  int type = 0;  // KeyPress, ButtonPress, …
  Window window = 0;
  unsigned int button = 0;
  unsigned int keycode = 0;
  KeySym keysym = 0;  // the key's first symbol, as the keymap was when the event was read
  std::string text;   // what the key types with the modifiers it came with
};

// The character a keysym types: Latin-1 and Unicode keysyms.
std::string textOf(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF))
    return utf8Encode(static_cast<char32_t>(sym));
  if ((sym & 0xFF000000) == 0x01000000) return utf8Encode(static_cast<char32_t>(sym & 0xFFFFFF));
  return {};
}

// The test's own X client: it makes windows and records, on a thread of its own, every pointer
// and key event they receive, reading each key against the keymap of that moment as an
// application would.
class TestClient {
 public:
  TestClient() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    netWmPid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    // Load the keymap now, as applications do when they start, so that keymap changes are
    // followed from here on.
    XKeysymToKeycode(dpy_, XK_space);
    XSync(dpy_, False);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~TestClient() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // A mapped top-level window at about (x, y) whose _NET_WM_PID is `pid`.
  Window makeWindow(int x, int y, int w, int h, long pid, const char* name) {
    std::lock_guard lock(mu_);
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0xFFFFFF);
    XSelectInput(dpy_, win,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask);
    XStoreName(dpy_, win, name);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x, hints.y = y, hints.width = w, hints.height = h;
    XSetWMNormalHints(dpy_, win, &hints);
    XChangeProperty(dpy_, win, netWmPid_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  std::vector<Received> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until `done` holds for the events so far; false when it did not within kWait.
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return done(events_); });
  }
  // Waits until `w` is mapped. A window manager that is still starting may lose the request,
  // so it is repeated now and then.
  bool mapped(Window w) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, 500ms, [&] {
              return std::find(mapped_.begin(), mapped_.end(), w) != mapped_.end();
            }))
          return true;
        XMapWindow(dpy_, w);
        XSync(dpy_, False);
      }
    }
    return false;
  }

 private:
  void readLoop() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        while (XPending(dpy_) > 0) {
          XEvent ev;
          XNextEvent(dpy_, &ev);
          record(ev);
        }
      }
      cv_.notify_all();
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  void record(XEvent& ev) {
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case MapNotify:
        mapped_.push_back(ev.xmap.window);
        break;
      case ButtonPress:
      case ButtonRelease:
        events_.push_back({ev.type, ev.xbutton.window, ev.xbutton.button, 0, 0, {}});
        break;
      case KeyPress:
      case KeyRelease: {
        char buf[16];
        KeySym typed = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &typed, nullptr);
        events_.push_back({ev.type, ev.xkey.window, 0, ev.xkey.keycode, XLookupKeysym(&ev.xkey, 0),
                           textOf(typed)});
        break;
      }
      default:
        break;
    }
  }

  Display* dpy_ = nullptr;
  Atom netWmPid_ = 0;
  std::mutex mu_;  // guards dpy_ after start-up, events_ and mapped_
  std::condition_variable cv_;
  std::vector<Received> events_;
  std::vector<Window> mapped_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The shown display for the dispatch: the whole screen unless a test says otherwise.
class TestScreen : public ScreenService {
 public:
  void Start() override {}
  void Stop() override {}
  void SendMonitorList() override {}
  void Select(int) override {}
  void Repair() override {}
  void Ack(std::int32_t) override {}
  Monitor ActiveBounds() const override { return bounds; }
  Monitor bounds{0, 0, 1280, 1024, "screen", true};
};

int countOf(const std::vector<Received>& events, int type, Window w) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Received& e) {
    return e.type == type && e.window == w;
  }));
}

// The symbol tables need no server.
TEST(X11InputKeysyms, ExtendedFlagTellsTwinKeysApart) {
  struct Case {
    std::uint16_t vk;
    bool extended;
    KeySym want;
  } cases[] = {
      {0x11, false, XK_Control_L},
      {0x11, true, XK_Control_R},
      {0x12, false, XK_Alt_L},
      {0x12, true, XK_Alt_R},
      {0x0D, false, XK_Return},
      {0x0D, true, XK_KP_Enter},
      {0x21, true, XK_Prior},
      {0x21, false, XK_KP_Prior},
      {0x28, true, XK_Down},
      {0x28, false, XK_KP_Down},
      {0x2D, true, XK_Insert},
      {0x2D, false, XK_KP_Insert},
      {0x10, true, XK_Shift_L},
      {0xA1, false, XK_Shift_R},
      {0x6F, true, XK_KP_Divide},
      {0x60, false, XK_KP_0},
      {0x69, false, XK_KP_9},
      {0x7C, false, XK_F13},
      {0x87, false, XK_F24},
      {0x30, false, XK_0},
      {0x5A, false, XK_z},
      {0xBB, false, XK_equal},
      {0xBC, false, XK_comma},
      {0xBD, false, XK_minus},
      {0xBE, false, XK_period},
      {0xDC, false, XK_backslash},
      {0xDD, false, XK_bracketright},
      {0xE2, false, XK_less},
      {0x5B, false, XK_Super_L},
      {0x5D, false, XK_Menu},
      {0x07, false, 0},
      {0xFE, false, 0},
      {0x00, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keysymForVirtualKey(c.vk, c.extended), c.want) << std::hex << c.vk << c.extended;
}

TEST(X11InputKeysyms, CharactersBecomeTheirKeysyms) {
  struct Case {
    char32_t c;
    std::uint32_t want;
  } cases[] = {
      {U'a', XK_a},
      {U' ', XK_space},
      {U'~', XK_asciitilde},
      {U'\u00c4', XK_Adiaeresis},
      {U'\u00ff', 0xFF},
      {U'\u03a9', 0x10003A9},
      {U'\U0001F600', 0x101F600},
      {U'\r', XK_Return},
      {U'\n', XK_Return},
      {U'\t', XK_Tab},
      {U'\b', XK_BackSpace},
      {0x01, 0},
      {0x7F, 0},
      {0x85, 0},
      {0xD800, 0},
      {0x110000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keysymForCodePoint(c.c), c.want) << std::hex << static_cast<std::uint32_t>(c.c);
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    XInitThreads();
    q_ = XOpenDisplay(nullptr);
    ASSERT_NE(q_, nullptr);
    root_ = DefaultRootWindow(q_);
    client_ = std::make_unique<TestClient>();
    ASSERT_TRUE(client_->ok());
    auto injector = X11InputInjector::open();
    ASSERT_TRUE(injector.ok()) << injector.error().message();
    injector_ = std::move(injector).value();
    auto own = X11OwnWindows::open();
    ASSERT_TRUE(own.ok()) << own.error().message();
    own_ = std::move(own).value();
    keys_ = std::make_unique<HeldInput>(*injector_);
    dispatch_ = std::make_unique<InputDispatch>(*injector_, own_, &screen_, *keys_);

    // A stranger's window on the left, one of ours on the right.
    stranger_ = client_->makeWindow(100, 100, 400, 300, static_cast<long>(getppid()), "stranger");
    ours_ = client_->makeWindow(800, 500, 300, 300, static_cast<long>(getpid()), "ours");
    ASSERT_TRUE(client_->mapped(stranger_));
    ASSERT_TRUE(client_->mapped(ours_));
    ASSERT_TRUE(activate(stranger_));
    strangerCentre_ = centreOf(stranger_);
    oursCentre_ = centreOf(ours_);
    keymapBefore_ = keymap();
  }

  void TearDown() override {
    if (HasFailure() && client_) {
      // What the windows received, for the failure report.
      std::fprintf(stderr, "stranger %lx, ours %lx\n", stranger_, ours_);
      for (const Received& e : client_->events())
        std::fprintf(stderr, "  event %d window %lx button %u keycode %u keysym %lx text %s\n",
                     e.type, e.window, e.button, e.keycode, e.keysym, e.text.c_str());
    }
    if (keys_) keys_->ReleaseAll();
    dispatch_.reset();
    keys_.reset();
    injector_.reset();
    own_.reset();
    client_.reset();
    if (q_) XCloseDisplay(q_);
  }

  // The root-window pixel at the centre of a window's own area (inside any frame).
  PixelPoint centreOf(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(q_, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(q_, w, root_, a.width / 2, a.height / 2, &x, &y, &child);
    return {x, y};
  }

  // The top edge of a window's own area in root pixels.
  int topOf(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(q_, w, root_, 0, 0, &x, &y, &child);
    return y;
  }

  Window activeWindow() {
    Atom active = XInternAtom(q_, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(q_, root_, active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1)
      w = reinterpret_cast<Window*>(data)[0];
    if (data) XFree(data);
    return w;
  }

  // Asks the window manager to activate `w` and waits until it has.
  bool activate(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(q_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(q_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(q_, False);
    // Done once the window has stayed active and focused for a while: the window manager may
    // still be busy with an earlier focus change.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    int stable = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(q_, &focus, &revert);
      stable = activeWindow() == w && focus == w ? stable + 1 : 0;
      if (stable >= 10) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  PixelPoint pointer() {
    Window r = 0, c = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(q_, root_, &r, &c, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // Waits until the pointer is at `p`.
  bool pointerReaches(PixelPoint p) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pointer() != p) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The pointer buttons down now, as a state mask.
  unsigned int buttonsDown() {
    Window r = 0, c = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(q_, root_, &r, &c, &x, &y, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  // The keycodes the server has down now.
  std::vector<int> keysDown() {
    char bits[32];
    XQueryKeymap(q_, bits);
    std::vector<int> down;
    for (int i = 0; i < 256; ++i)
      if (bits[i / 8] & (1 << (i % 8))) down.push_back(i);
    return down;
  }

  std::vector<KeySym> keymap() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(q_, &min, &max);
    KeySym* syms = XGetKeyboardMapping(q_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
    XFree(syms);
    return out;
  }

  Envelope env(std::int64_t type, const std::string& payload) { return {type, payload}; }
  // The normalised position of a root pixel on the whole screen.
  std::string at(PixelPoint p) {
    return "\"NormalizedX\":" + std::to_string((p.x + 0.5) / 1280.0) +
           ",\"NormalizedY\":" + std::to_string((p.y + 0.5) / 1024.0);
  }
  void button(int b, bool down, PixelPoint p) {
    dispatch_->handle(env(9, "{\"Button\":" + std::to_string(b) +
                                 ",\"IsDown\":" + (down ? "true," : "false,") + at(p) + "}"));
  }
  void keyMessage(int vk, bool down, bool extended = false) {
    dispatch_->handle(env(11, "{\"VirtualKey\":" + std::to_string(vk) +
                                  ",\"IsDown\":" + (down ? "true" : "false") +
                                  ",\"IsExtended\":" + (extended ? "true" : "false") + "}"));
  }

  Display* q_ = nullptr;  // the test's connection for queries
  Window root_ = 0;
  std::unique_ptr<TestClient> client_;
  std::unique_ptr<X11InputInjector> injector_;
  std::shared_ptr<X11OwnWindows> own_;
  TestScreen screen_;
  std::unique_ptr<HeldInput> keys_;
  std::unique_ptr<InputDispatch> dispatch_;
  Window stranger_ = 0, ours_ = 0;
  PixelPoint strangerCentre_, oursCentre_;
  std::vector<KeySym> keymapBefore_;
};

TEST_F(X11InputTest, MovesLandOnTheExpectedPixel) {
  for (PixelPoint p : {PixelPoint{0, 0}, PixelPoint{1279, 1023}, PixelPoint{640, 17}}) {
    injector_->moveTo({}, p);
    EXPECT_EQ(pointer(), p) << p.x << "," << p.y;
    EXPECT_EQ(injector_->pointerPosition(), p);
  }
  // Through the dispatch, normalised to the shown display.
  struct Case {
    Monitor display;
    double nx, ny;
    PixelPoint want;
  } cases[] = {
      {{0, 0, 1280, 1024, "", true}, 0.5, 0.5, {640, 512}},
      {{100, 50, 800, 600, "", false}, 0.5, 0.25, {500, 200}},
      {{640, 0, 640, 1024, "", false}, 1, 1, {1279, 1023}},
      {{0, 0, 1280, 1024, "", true}, 0.0001, 0.9999, {0, 1023}},
  };
  for (const Case& c : cases) {
    screen_.bounds = c.display;
    dispatch_->handle(env(8, "{\"NormalizedX\":" + std::to_string(c.nx) +
                                 ",\"NormalizedY\":" + std::to_string(c.ny) + "}"));
    EXPECT_EQ(pointer(), c.want) << c.nx << "," << c.ny;
  }
  // Positions off the display move nothing.
  PixelPoint before = pointer();
  dispatch_->handle(env(8, R"({"NormalizedX":1.5,"NormalizedY":0.5})"));
  dispatch_->handle(env(8, R"({"NormalizedX":0.5,"NormalizedY":-1})"));
  EXPECT_EQ(pointer(), before);
}

TEST_F(X11InputTest, ClicksAndWheelArriveAsTheirButtons) {
  PixelPoint p = strangerCentre_;
  for (int b : {0, 1, 2}) {
    button(b, true, p);
    button(b, false, p);
  }
  dispatch_->handle(env(10, R"({"DeltaX":0,"DeltaY":2})"));   // away from the user: up
  dispatch_->handle(env(10, R"({"DeltaX":0,"DeltaY":-1})"));  // down
  dispatch_->handle(env(10, R"({"DeltaX":1,"DeltaY":0})"));   // right
  dispatch_->handle(env(10, R"({"DeltaX":-1,"DeltaY":0})"));  // left
  EXPECT_EQ(pointer(), p);

  const std::vector<unsigned int> want = {1, 3, 2, 4, 4, 5, 7, 6};
  auto presses = [&](const std::vector<Received>& events) {
    std::vector<unsigned int> got;
    for (const Received& e : events)
      if (e.type == ButtonPress && e.window == stranger_) got.push_back(e.button);
    return got;
  };
  ASSERT_TRUE(client_->waitFor([&](const auto& ev) {
    return presses(ev).size() >= want.size() &&
           countOf(ev, ButtonRelease, stranger_) >= static_cast<int>(want.size());
  }));
  EXPECT_EQ(presses(client_->events()), want);
}

TEST_F(X11InputTest, TextArrivesAsItsCharactersAndTheKeymapIsRestored) {
  struct Case {
    const char* payload;  // the message's JSON text; null: written from `want`
    std::string want;     // UTF-8
    int keys;             // key presses expected
  } cases[] = {
      {R"({"Text":"Hello, \u00c4\u03a9\ud83d\ude00"})", "Hello, \u00c4\u03a9\U0001F600", 10},
      // More characters without a key than keycodes are borrowed, so some are mapped again.
      {nullptr,
       "The fox \u2014 \u00e6\u00f8\u00e5 "
       "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc\u03bd\u03be\u03bf"
       "\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6\u03c7\u03c8\u03c9!",
       39},
  };
  auto typed = [&](const std::vector<Received>& events) {
    std::string s;
    for (const Received& e : events)
      if (e.type == KeyPress && e.window == stranger_) s += e.text;
    return s;
  };
  for (const Case& c : cases) {
    client_->clear();
    dispatch_->handle(
        env(48, c.payload ? c.payload : "{\"Text\":" + json::quoteString(c.want) + "}"));
    EXPECT_TRUE(
        client_->waitFor([&](const auto& ev) { return typed(ev).size() >= c.want.size(); }));
    EXPECT_EQ(typed(client_->events()), c.want);
    EXPECT_EQ(countOf(client_->events(), KeyPress, stranger_), c.keys);
    EXPECT_TRUE(keysDown().empty());
    EXPECT_EQ(keymap(), keymapBefore_);
  }
}

TEST_F(X11InputTest, VirtualKeysArriveAsTheirKeysyms) {
  struct Case {
    int vk;
    bool extended;
    KeySym want;
  } cases[] = {
      {0xA5, true, XK_Alt_R},      {0x12, true, XK_Alt_R},        {0x12, false, XK_Alt_L},
      {0x11, true, XK_Control_R},  {0xA2, false, XK_Control_L},   {0xA1, false, XK_Shift_R},
      {0x41, false, XK_a},         {0x5A, false, XK_z},           {0x37, false, XK_7},
      {0x24, true, XK_Home},       {0x24, false, XK_KP_Home},     {0x2E, true, XK_Delete},
      {0x0D, false, XK_Return},    {0x0D, true, XK_KP_Enter},     {0x70, false, XK_F1},
      {0x87, false, XK_F24},       {0x64, false, XK_KP_4},        {0x6B, false, XK_KP_Add},
      {0xBA, false, XK_semicolon}, {0xBF, false, XK_slash},       {0xDE, false, XK_apostrophe},
      {0xC0, false, XK_grave},     {0xDB, false, XK_bracketleft},
  };
  for (const Case& c : cases) {
    client_->clear();
    keyMessage(c.vk, true, c.extended);
    keyMessage(c.vk, false, c.extended);
    ASSERT_TRUE(client_->waitFor([&](const auto& ev) {
      return countOf(ev, KeyRelease, stranger_) >= 1;
    })) << std::hex
        << c.vk;
    auto events = client_->events();
    ASSERT_EQ(countOf(events, KeyPress, stranger_), 1) << std::hex << c.vk;
    EXPECT_EQ(events.front().keysym, c.want)
        << std::hex << "vk " << c.vk << ": " << XKeysymToString(events.front().keysym);
  }
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(keymap(), keymapBefore_);
}

TEST_F(X11InputTest, ReleaseAllLetsGoOfHeldKeys) {
  keyMessage(0xA0, true);        // left Shift
  keyMessage(0x11, true, true);  // right Ctrl
  keyMessage(0x87, true);        // F24, which may need a borrowed keycode
  ASSERT_TRUE(
      client_->waitFor([&](const auto& ev) { return countOf(ev, KeyPress, stranger_) >= 3; }));
  EXPECT_EQ(keysDown().size(), 3u);
  EXPECT_EQ(keys_->down().size(), 3u);

  keys_->ReleaseAll();  // as the session does when it closes
  ASSERT_TRUE(
      client_->waitFor([&](const auto& ev) { return countOf(ev, KeyRelease, stranger_) >= 3; }));
  EXPECT_TRUE(keysDown().empty());
  EXPECT_TRUE(keys_->down().empty());
  EXPECT_EQ(keymap(), keymapBefore_);
  std::vector<KeySym> released;
  for (const Received& e : client_->events())
    if (e.type == KeyRelease && e.keysym != NoSymbol) released.push_back(e.keysym);
  EXPECT_NE(std::find(released.begin(), released.end(), XK_Control_R), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), XK_Shift_L), released.end());
}

// A text long enough that typing it takes seconds: every character needs a borrowed keycode, and
// there are more of them than keycodes are borrowed at once.
std::u32string longText() {
  std::u32string text;
  for (int i = 0; i < 20; ++i)
    for (char32_t c = U'\u03b1'; c <= U'\u03c9'; ++c)
      text += c;
  return text;
}
// Far below the seconds the rest of the text would take, far above one keystroke.
constexpr auto kCutBound = 500ms;

TEST_F(X11InputTest, CloseDuringALongTextReturnsAtOnceAndLeavesTheKeymapAsItWas) {
  struct Case {
    const char* name;
    std::function<void(X11InputInjector&)> hold;  // what is down while the text is typed
  } cases[] = {
      {"nothing held", [](X11InputInjector&) {}},
      {"Shift and button 1 held",
       [](X11InputInjector& in) {
         in.key(0x10, true, false);
         in.button(MouseButton::kLeft, true);
       }},
      {"F24 held on a borrowed keycode", [](X11InputInjector& in) { in.key(0x87, true, false); }},
  };
  const std::u32string text = longText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = X11InputInjector::open();
    ASSERT_TRUE(opened) << opened.error().message();
    std::unique_ptr<X11InputInjector> injector = std::move(*opened);
    injector->moveTo({}, strangerCentre_);
    c.hold(*injector);
    client_->clear();
    std::atomic<bool> typed{false};
    std::thread typist([&] {
      injector->typeText(text);
      typed = true;
    });
    // Under way: a few characters have arrived.
    ASSERT_TRUE(
        client_->waitFor([&](const auto& ev) { return countOf(ev, KeyPress, stranger_) >= 5; }));
    const auto before = std::chrono::steady_clock::now();
    injector->Close();
    const auto took = std::chrono::steady_clock::now() - before;
    RecordProperty(
        std::string("close_us_") + std::to_string(&c - cases),
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_LT(took, kCutBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Checked at once: Close returns after the keymap and the releases reached the server.
    EXPECT_EQ(keymap(), keymapBefore_);
    EXPECT_TRUE(keysDown().empty());
    EXPECT_EQ(buttonsDown(), 0u);
    typist.join();
    EXPECT_TRUE(typed);
    // The text stopped where Close came, and nothing typed on afterwards.
    const int presses = countOf(client_->events(), KeyPress, stranger_);
    EXPECT_LT(presses, static_cast<int>(text.size()));
    injector->key(0x10, true, false);
    injector->button(MouseButton::kLeft, true);
    injector->typeText(U"\u03b1\u03b2");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countOf(client_->events(), KeyPress, stranger_), presses);
    EXPECT_TRUE(keysDown().empty());
    EXPECT_EQ(buttonsDown(), 0u);
    EXPECT_EQ(keymap(), keymapBefore_);
  }
}

TEST_F(X11InputTest, EndingTheHeldInputCutsALongTextShortAndTheNextTextIsTypedWhole) {
  client_->clear();
  std::thread typist([&] { keys_->Text(longText()); });
  ASSERT_TRUE(
      client_->waitFor([&](const auto& ev) { return countOf(ev, KeyPress, stranger_) >= 5; }));
  const auto before = std::chrono::steady_clock::now();
  keys_->End();  // as the session's ending does
  const auto took = std::chrono::steady_clock::now() - before;
  RecordProperty(
      "end_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_LT(took, kCutBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
  typist.join();
  EXPECT_EQ(keymap(), keymapBefore_);
  EXPECT_TRUE(keysDown().empty());

  // The next session's text is typed in full on the same injector.
  HeldInput next(*injector_);
  client_->clear();
  const std::string want = "\u03c9\u03c8 ok";
  next.Text(U"\u03c9\u03c8 ok");
  auto typed = [&](const std::vector<Received>& events) {
    std::string s;
    for (const Received& e : events)
      if (e.type == KeyPress && e.window == stranger_) s += e.text;
    return s;
  };
  EXPECT_TRUE(client_->waitFor([&](const auto& ev) { return typed(ev).size() >= want.size(); }));
  EXPECT_EQ(typed(client_->events()), want);
  EXPECT_EQ(keymap(), keymapBefore_);
}

TEST_F(X11InputTest, TearingDownTheConnectionLetsGoOfKeysAndButtons) {
  injector_->moveTo({}, strangerCentre_);
  injector_->key(0x10, true, false);  // Shift
  injector_->button(MouseButton::kLeft, true);
  EXPECT_EQ(keysDown().size(), 1u);
  EXPECT_EQ(buttonsDown(), static_cast<unsigned int>(Button1Mask));
  dispatch_.reset();
  keys_.reset();
  injector_.reset();  // closes its X connection
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonsDown(), 0u);
}

// A whole session as the program wires it (the real injector behind the session's own input
// path), over the in-memory engine; the test plays the viewer on the "input" channel.
class X11SessionTest : public X11InputTest {
 protected:
  struct Hub final : Signaler {
    Error Send(std::string_view, HubArgs) override { return {}; }
    Result<json::RawJson> InvokeTimeoutRaw(Duration, std::string_view method, HubArgs) override {
      if (method == "VelloqTurnConfig") {
        return json::RawJson{R"({"iceServers":[],"iceTransportPolicy":"all"})"};
      }
      return json::RawJson{"true"};
    }
  };
  struct Owner final : SessionOwner {
    bool sessionAdmitted(const RemoteSession&) override { return true; }
    void sessionEnded(const RemoteSession&, std::string_view) override {}
    void sessionNotice(std::string_view) override {}
  };

  void SetUp() override {
    X11InputTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_ = sessionFactory({&peers_, &desktop_, injector_.get(), nullptr, nullptr, own_})(
        NewSessionArgs{owner_, std::make_shared<Hub>(), 1, "tech", false, false, nullptr});
    ASSERT_TRUE(session_);
    ASSERT_FALSE(session_->Start());
    pc_ = peers_.last();
    for (auto label : kChannelLabels)
      pc_->channel(label)->open();
  }
  void TearDown() override {
    if (session_) session_->Close();
    X11InputTest::TearDown();
  }
  void viewer(const std::string& message) { pc_->channel("input")->stream()->deliver(message); }
  std::string shift(bool down) {
    return wrapJson(11, std::string(R"({"VirtualKey":16,"IsExtended":false,"IsDown":)") +
                            (down ? "true}" : "false}"));
  }
  std::string leftButton(bool down) {
    return wrapJson(9, std::string("{\"Button\":0,\"IsDown\":") + (down ? "true," : "false,") +
                           at(strangerCentre_) + "}");
  }
  bool shiftAndButtonDown() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto keys = keysDown();
      if (std::find(keys.begin(), keys.end(), shiftCode()) != keys.end() &&
          (buttonsDown() & Button1Mask))
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int shiftCode() { return XKeysymToKeycode(q_, XK_Shift_L); }

  fake::FakePeerFactory peers_;
  FakeDesktop desktop_{1280, 1024};
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::shared_ptr<RemoteSession> session_;
  std::shared_ptr<fake::FakePeerConnection> pc_;
};

TEST_F(X11SessionTest, EndingTheSessionLeavesNoKeyOrButtonDown) {
  viewer(shift(true));
  viewer(leftButton(true));
  ASSERT_TRUE(shiftAndButtonDown());
  EXPECT_EQ(shiftCode(), 50);
  session_->Close();  // what every ending comes down to
  // Checked at once: Close returns only after the release has reached the server.
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonsDown(), 0u);
  viewer(shift(true));  // too late: refused
  viewer(leftButton(true));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonsDown(), 0u);
}

TEST_F(X11SessionTest, PressesRacingTheEndingNeverLand) {
  std::atomic<bool> go{true};
  std::thread presser([&] {
    for (int i = 0; go.load(); ++i) {
      viewer(i % 2 ? shift(true) : leftButton(true));
      if (i % 16 == 15) std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(shiftAndButtonDown());
  session_->Close();
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonsDown(), 0u);
  std::this_thread::sleep_for(100ms);  // presses still arriving
  go = false;
  presser.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonsDown(), 0u);
}

TEST_F(X11InputTest, OwnWindowsAreFoundThroughTheWindowManagerFrame) {
  EXPECT_TRUE(own_->windowAtIsOurs(oursCentre_));
  EXPECT_FALSE(own_->windowAtIsOurs(strangerCentre_));
  // The title bar belongs to the frame around our window, not to the window itself.
  int top = topOf(ours_);
  ASSERT_GT(top, 500 - 1) << "no frame above the window";
  EXPECT_TRUE(own_->windowAtIsOurs({oursCentre_.x, top - 3}));
  EXPECT_FALSE(own_->windowAtIsOurs({1275, 5}));  // the bare desktop

  EXPECT_FALSE(own_->activeWindowIsOurs());
  ASSERT_TRUE(activate(ours_));
  EXPECT_TRUE(own_->activeWindowIsOurs());
  ASSERT_TRUE(activate(stranger_));
  EXPECT_FALSE(own_->activeWindowIsOurs());
}

// The answer for pointer moves is kept from the server's events; it follows the windows as
// they are mapped, moved, raised and lowered, and the process their window names. Each step
// waits for the answer to come round, then checks that the server agrees.
TEST_F(X11InputTest, MoveAnswerFollowsTheWindows) {
  const Atom netWmPid = XInternAtom(q_, "_NET_WM_PID", False);
  auto setPid = [&](Window w, long pid) {
    XChangeProperty(q_, w, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(q_, False);
  };
  auto answerBecomes = [&](PixelPoint p, bool want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (own_->moveTargetIsOurs(p) != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  ASSERT_TRUE(answerBecomes(oursCentre_, true));
  ASSERT_TRUE(answerBecomes(strangerCentre_, false));
  const PixelPoint oursAway = oursCentre_;
  struct Step {
    const char* name;
    std::function<void()> change;
    PixelPoint at;
    bool want;
  } steps[] = {
      {"our window unmapped",
       [&] {
         XUnmapWindow(q_, ours_);
         XSync(q_, False);
       },
       oursAway, false},
      {"and mapped again",
       [&] {
         XMapWindow(q_, ours_);
         XSync(q_, False);
         ASSERT_TRUE(client_->mapped(ours_));
       },
       oursAway, true},
      {"our window moved over the stranger's centre and raised",
       [&] {
         XMoveWindow(q_, ours_, strangerCentre_.x - 150, strangerCentre_.y - 150);
         XSync(q_, False);
         ASSERT_TRUE(activate(ours_));
       },
       strangerCentre_, true},
      {"where it was, nothing of ours", [] {}, oursAway, false},
      {"the stranger's window raised above ours", [&] { ASSERT_TRUE(activate(stranger_)); },
       strangerCentre_, false},
      {"ours raised again", [&] { ASSERT_TRUE(activate(ours_)); }, strangerCentre_, true},
      {"ours lowered below the stranger's",
       [&] {
         XLowerWindow(q_, ours_);
         XSync(q_, False);
       },
       strangerCentre_, false},
      {"the stranger's window now names us",
       [&] { setPid(stranger_, static_cast<long>(getpid())); }, strangerCentre_, true},
      {"and the stranger again", [&] { setPid(stranger_, static_cast<long>(getppid())); },
       strangerCentre_, false},
      {"a new stranger's window over ours",
       [&] {
         ASSERT_TRUE(activate(ours_));
         Window w = client_->makeWindow(strangerCentre_.x - 50, strangerCentre_.y - 50, 100, 100,
                                        static_cast<long>(getppid()), "newcomer");
         ASSERT_TRUE(client_->mapped(w));
       },
       strangerCentre_, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_TRUE(answerBecomes(s.at, s.want));
    EXPECT_EQ(own_->windowAtIsOurs(s.at), s.want);
  }
  // The kept list never had to be read afresh: the events alone kept it right.
  EXPECT_EQ(own_->listRestarts(), 0);
}

// A press asks the server at once: right after our window is raised over the point it is
// refused, right after it is lowered it lands, however far the kept answer for moves lags.
// The local user clicks our window in between, as happens when the person answers a question.
TEST_F(X11InputTest, PressesRightAfterRaisingOrLoweringAreJudgedByTheServer) {
  XMoveWindow(q_, ours_, strangerCentre_.x - 150, strangerCentre_.y - 150);
  XSync(q_, False);
  ASSERT_TRUE(activate(stranger_));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    client_->clear();
    ASSERT_TRUE(activate(ours_));
    button(0, true, strangerCentre_);
    button(0, false, strangerCentre_);
    // The local user clicks our window.
    injector_->moveTo({}, strangerCentre_);
    injector_->button(MouseButton::kLeft, true);
    injector_->button(MouseButton::kLeft, false);
    ASSERT_TRUE(activate(stranger_));
    button(0, true, strangerCentre_);
    button(0, false, strangerCentre_);
    ASSERT_TRUE(client_->waitFor(
        [&](const auto& ev) { return countOf(ev, ButtonRelease, stranger_) >= 1; }));
    auto events = client_->events();
    EXPECT_EQ(countOf(events, ButtonPress, stranger_), 1);
    // The local click only.
    EXPECT_EQ(countOf(events, ButtonPress, ours_), 1);
  }
}

TEST_F(X11InputTest, PointerEventsAimedAtOurWindowAreNotInjected) {
  injector_->moveTo({}, strangerCentre_);
  dispatch_->handle(env(8, "{" + at(oursCentre_) + "}"));
  button(0, true, oursCentre_);
  EXPECT_EQ(pointer(), strangerCentre_);

  // A press in the stranger's window; then the local user moves the pointer over our window.
  button(0, true, strangerCentre_);
  injector_->moveTo({}, oursCentre_);
  // The window manager may hold the pointer for a moment after a press (click to focus).
  ASSERT_TRUE(pointerReaches(oursCentre_));
  dispatch_->handle(env(10, R"({"DeltaX":0,"DeltaY":1})"));  // no wheel over our window
  // The release is never withheld, so the button does not stay down.
  button(0, false, oursCentre_);
  ASSERT_TRUE(client_->waitFor([&](const auto& ev) {
    return countOf(ev, ButtonRelease, stranger_) >= 1;  // to the window that had the press
  }));
  EXPECT_EQ(buttonsDown(), 0u);
  EXPECT_EQ(pointer(), oursCentre_);
  auto events = client_->events();
  EXPECT_EQ(countOf(events, ButtonPress, ours_), 0);
  EXPECT_EQ(countOf(events, ButtonPress, stranger_), 1);
}

TEST_F(X11InputTest, KeysAndTextDoNotReachOurActiveWindow) {
  keyMessage(0xA0, true);  // Shift held for the technician in the stranger's window
  ASSERT_TRUE(
      client_->waitFor([&](const auto& ev) { return countOf(ev, KeyPress, stranger_) >= 1; }));
  ASSERT_TRUE(activate(ours_));
  injector_->moveTo({}, strangerCentre_);
  client_->clear();

  keyMessage(0x41, true);  // releases Shift instead of pressing "A"
  dispatch_->handle(env(48, R"({"Text":"secret"})"));
  dispatch_->handle(env(10, R"({"DeltaX":0,"DeltaY":1})"));  // our window is in front
  keyMessage(0x41, false);  // a release still goes through (the server drops it: "A" is up)
  ASSERT_TRUE(client_->waitFor([&](const auto& ev) { return !ev.empty(); }));
  EXPECT_TRUE(keysDown().empty());
  EXPECT_TRUE(keys_->down().empty());
  std::this_thread::sleep_for(200ms);  // room for anything that should not arrive
  auto events = client_->events();
  EXPECT_EQ(countOf(events, KeyPress, ours_), 0);
  EXPECT_EQ(countOf(events, KeyPress, stranger_), 0);
  EXPECT_EQ(countOf(events, ButtonPress, stranger_), 0);
  // Shift was let go of, in the window now in front.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, KeyRelease);
  EXPECT_EQ(events.front().keysym, static_cast<KeySym>(XK_Shift_L));
}

}  // namespace
}  // namespace ov
