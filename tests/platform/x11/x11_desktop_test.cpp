// The X11 desktop against a real X server: run under tests/support/with-xvfb.sh, which starts a
// private Xvfb; without DISPLAY every test is skipped.

#include "platform/x11/x11_desktop.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros such as None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace ov {
namespace {

// Two monitors of 1280 x 1024 side by side fill this screen exactly; SetUpTestSuite defines them.
constexpr int kScreenW = 2560, kScreenH = 1024;

// A picture that differs at every pixel and in every colour byte.
std::vector<std::uint8_t> pattern(int w, int h, int salt) {
  // The cast comes first so that the whole product is computed as size_t.
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      std::uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
      // Values wrap at 256: with salt 77, column 200 gives 277, stored as 21. Two pictures with
      // different salts therefore differ even at the same position.
      p[0] = static_cast<std::uint8_t>(x + salt);
      p[1] = static_cast<std::uint8_t>(y * 3 + salt);
      p[2] = static_cast<std::uint8_t>((x ^ y) + salt);
      p[3] = 0;
    }
  return px;
}

// Colour bytes of `frame` (width `fw`) at (fx, fy), w × h, against `want` (w × h).
::testing::AssertionResult sameColours(const std::vector<std::uint8_t>& frame, int fw, int fx,
                                       int fy, const std::vector<std::uint8_t>& want, int w,
                                       int h) {
  // Only three of the four bytes are compared, since the fourth carries no colour. The first
  // difference ends the search and is reported with its position inside the w × h area.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 3; c++) {
        // The frame is indexed by its own width, `want` by the width of the area. With fw 400 and
        // fy 20, the area's first pixel lies at byte 20 * 400 * 4 = 32000.
        auto got = frame[(static_cast<size_t>(fy + y) * fw + fx + x) * 4 + c];
        auto exp = want[(static_cast<size_t>(y) * w + x) * 4 + c];
        if (got != exp)
          return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") byte " << c
                                               << ": " << int(got) << " != " << int(exp);
      }
  return ::testing::AssertionSuccess();
}

// Each test has two separate connections to the server: `dpy_` draws and sets things up,
// `desktop_` is what is tested. Nothing orders requests between them, so the drawing side must
// call XSync before the tested side looks.
class X11DesktopTest : public ::testing::Test {
 protected:
  // Runs once before the first test, as the monitors stay defined on the server. The outcome goes
  // into the static `ok_`, which SetUp checks for each test.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // Two side-by-side monitors on the one Xvfb output, the left one primary.
    ok_ = std::system("xrandr --setmonitor '*L' 1280/338x1024/270+0+0 screen >/dev/null") == 0 &&
          std::system("xrandr --setmonitor R 1280/338x1024/270+1280+0 none >/dev/null") == 0;
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(ok_) << "xrandr --setmonitor failed";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    auto d = X11Desktop::open();
    ASSERT_TRUE(d.ok()) << d.error().message();
    desktop_ = std::move(*d);
  }
  // Also called after a skipped or failed SetUp, when `dpy_` may still be null.
  void TearDown() override {
    desktop_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Draws a BGRX picture onto the root window.
  void draw(int x, int y, int w, int h, std::vector<std::uint8_t> px) {
    int screen = DefaultScreen(dpy_);
    // XCreateImage does not copy the pixels but points at `px`, which is why the vector is taken
    // by value: the function has its own writable buffer that outlives the image.
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen),
                                 ZPixmap, 0, reinterpret_cast<char*>(px.data()), w, h, 32, w * 4);
    ASSERT_NE(image, nullptr);
    GC gc = XCreateGC(dpy_, root_, 0, nullptr);
    XPutImage(dpy_, root_, gc, image, 0, 0, x, y, w, h);
    XFreeGC(dpy_, gc);
    // XDestroyImage would otherwise free memory that belongs to the vector.
    image->data = nullptr;  // owned by `px`
    XDestroyImage(image);
    // Returns once the server has carried out the drawing, so a grab over another connection sees
    // it.
    XSync(dpy_, False);
  }

  static inline bool ok_ = false;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  std::unique_ptr<X11Desktop> desktop_;
};

TEST_F(X11DesktopTest, ListsRandrMonitorsWithNumberedNamesAndThePrimaryFlag) {
  // Positions are those on the whole screen, so the second monitor starts at column 1280.
  auto ms = desktop_->monitors();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].name, "Display 1 (primary)");
  EXPECT_TRUE(ms[0].primary);
  EXPECT_EQ(ms[0].left, 0);
  EXPECT_EQ(ms[1].name, "Display 2");
  EXPECT_FALSE(ms[1].primary);
  EXPECT_EQ(ms[1].left, 1280);
  EXPECT_EQ(ms[1].top, 0);
  EXPECT_EQ(ms[1].width, 1280);
  EXPECT_EQ(ms[1].height, 1024);
  Monitor whole = desktop_->screenBounds();
  EXPECT_EQ(whole.width, kScreenW);
  EXPECT_EQ(whole.height, kScreenH);
}

TEST_F(X11DesktopTest, GrabOfTheSecondMonitorIsWhatWasDrawnThere) {
  // The green bytes of the two pictures differ by 76 at every pixel, so a grab of the wrong
  // monitor cannot pass.
  auto left = pattern(1280, 1024, 1), right = pattern(1280, 1024, 77);
  draw(0, 0, 1280, 1024, left);
  draw(1280, 0, 1280, 1024, right);
  auto ms = desktop_->monitors();
  ASSERT_EQ(ms.size(), 2u);
  auto cap = desktop_->newCapturer();
  std::vector<std::uint8_t> frame;
  // grab returns an error value that is false on success, hence ASSERT_FALSE throughout these
  // tests.
  ASSERT_FALSE(cap->grab(ms[1], frame));
  ASSERT_EQ(frame.size(), 1280u * 1024 * 4);
  EXPECT_TRUE(sameColours(frame, 1280, 0, 0, right, 1280, 1024));
  ASSERT_FALSE(cap->grab(ms[0], frame));
  EXPECT_TRUE(sameColours(frame, 1280, 0, 0, left, 1280, 1024));
  // Correct pixels alone would not prove this, because the XGetImage fallback delivers them too.
  EXPECT_TRUE(static_cast<X11Capturer*>(cap.get())->usingSharedMemory());
}

// Waits (a little) for the server's change reports to arrive, then takes them.
ScreenChanges changesAfterDrawing(Capturer& cap, const Monitor& display) {
  // Running out of time is no failure here: the check with drawing on the other display expects no
  // changes for this one.
  cap.waitForChange(std::chrono::milliseconds(500));
  return cap.changes(display);
}

TEST_F(X11DesktopTest, ChangeReportsNameTheDrawnRowsAndRowGrabsFetchOnlyThose) {
  auto ms = desktop_->monitors();
  ASSERT_EQ(ms.size(), 2u);
  draw(1280, 0, 1280, 1024, pattern(1280, 1024, 5));
  auto cap = desktop_->newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(cap->grab(ms[1], frame));
  ASSERT_TRUE(static_cast<X11Capturer*>(cap.get())->tracksChanges());
  (void)changesAfterDrawing(*cap, ms[1]);  // what came before the grab

  // Nothing drawn: known, no rows, and waiting returns after the limit.
  ScreenChanges quiet = cap->changes(ms[1]);
  EXPECT_TRUE(quiet.known);
  EXPECT_FALSE(quiet.screenChanged());

  // Drawn on the other display only: still no rows of this one.
  draw(100, 100, 50, 50, pattern(50, 50, 9));
  ScreenChanges other = changesAfterDrawing(*cap, ms[1]);
  EXPECT_TRUE(other.known);
  EXPECT_FALSE(other.screenChanged());

  // A window of another client drawn into: its rows, relative to the display.
  Window child = XCreateSimpleWindow(dpy_, root_, 1300, 300, 40, 20, 0, 0, 0x123456);
  XMapWindow(dpy_, child);
  XSync(dpy_, False);
  ScreenChanges mapped = changesAfterDrawing(*cap, ms[1]);
  ASSERT_TRUE(mapped.known);
  // The window covers rows 300 to 319 and `bottom` is exclusive, hence 320. The report may cover
  // more rows than the window, so the bounds are inequalities.
  EXPECT_LE(mapped.top, 300);
  EXPECT_GE(mapped.bottom, 320);

  // A one-pixel change: the row grab brings it, rows outside stay as they were.
  auto before = frame;
  // Column 700 of the second monitor is column 1980 of the root window.
  draw(1280 + 700, 600, 1, 1, {0x11, 0x22, 0x33, 0});
  ScreenChanges pixel = changesAfterDrawing(*cap, ms[1]);
  ASSERT_TRUE(pixel.known);
  EXPECT_EQ(pixel.top, 600);
  EXPECT_EQ(pixel.bottom, 601);
  // Grabs rows 576 up to but not including 640, a band around the changed row 600; the buffer must
  // already hold a full frame.
  ASSERT_FALSE(cap->grabRows(ms[1], 576, 640, frame));
  // Row 600, column 700 is pixel 768700, so its first byte is 3074800.
  const size_t at = (600 * 1280 + 700) * 4;
  EXPECT_EQ(frame[at], 0x11);
  EXPECT_EQ(frame[at + 1], 0x22);
  EXPECT_EQ(frame[at + 2], 0x33);
  // Putting the old colour back lets the comparison of the whole frame prove that this pixel was
  // the only difference.
  frame[at] = before[at];
  frame[at + 1] = before[at + 1];
  frame[at + 2] = before[at + 2];
  // The window drawn before lies outside the grabbed rows: not in the frame yet.
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), before.begin()));
  XDestroyWindow(dpy_, child);
  XSync(dpy_, False);
}

TEST_F(X11DesktopTest, OwnPictureIsTheGrabAndRowGrabsUpdateItInPlace) {
  auto ms = desktop_->monitors();
  ASSERT_EQ(ms.size(), 2u);
  draw(1280, 0, 1280, 1024, pattern(1280, 1024, 7));
  auto cap = desktop_->newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(cap->grab(ms[1], frame));
  // Gives a pointer to the capturer's own picture instead of filling a buffer. Null is a possible
  // successful result, so it is checked apart from the error.
  auto own = cap->grabOwn(ms[1], 0, 1024);
  ASSERT_TRUE(own.ok()) << own.error().message();
  ASSERT_NE(*own, nullptr) << "MIT-SHM works on this server";
  // `frame` is a copy of its own and stays as it is during the later row grabs, so it can serve as
  // the old state below.
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), *own));

  // Two changes; the row grab takes the rows of one of them only.
  draw(1280 + 10, 700, 1, 1, {0x11, 0x22, 0x33, 0});
  draw(1280 + 10, 10, 1, 1, {0x44, 0x55, 0x66, 0});
  auto rows = cap->grabOwn(ms[1], 640, 768);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(*rows, *own) << "the same picture, updated in place";
  const std::uint8_t* p = *rows;
  // Row 700 is inside the grabbed rows 640 to 767, row 10 is not. At the outside pixel the old
  // picture holds 17, 37, 7, clearly different from the newly drawn 0x44, 0x55, 0x66.
  const size_t grabbed = (700 * 1280 + 10) * 4, outside = (10 * 1280 + 10) * 4;
  EXPECT_EQ((std::vector<int>{p[grabbed], p[grabbed + 1], p[grabbed + 2]}),
            (std::vector<int>{0x11, 0x22, 0x33}));
  EXPECT_EQ((std::vector<int>{p[outside], p[outside + 1], p[outside + 2]}),
            (std::vector<int>{frame[outside], frame[outside + 1], frame[outside + 2]}));
}

TEST_F(X11DesktopTest, SharedImageIsRebuiltOnlyWhenTheSizeChanges) {
  X11Capturer cap("");
  std::vector<std::uint8_t> frame;
  const Monitor a{0, 0, 1280, 1024, "", false}, b{100, 50, 640, 480, "", false};
  ASSERT_FALSE(cap.grab(a, frame));
  // The address is kept because an equal size alone would not show whether the buffer had been
  // allocated anew.
  const auto* memory = frame.data();
  ASSERT_FALSE(cap.grab(a, frame));
  EXPECT_EQ(cap.rebuilds(), 1);
  EXPECT_EQ(frame.data(), memory) << "the caller's buffer is used again";
  ASSERT_FALSE(cap.grab(b, frame));
  EXPECT_EQ(cap.rebuilds(), 2);
  EXPECT_EQ(frame.size(), 640u * 480 * 4);
  // Drops the shared image, so the next grab has to build one although the size is the same as
  // before.
  cap.release();
  ASSERT_FALSE(cap.grab(b, frame));
  EXPECT_EQ(cap.rebuilds(), 3) << "usable again after release";
}

TEST_F(X11DesktopTest, SizesOutsideOneTo16384AreRefused) {
  X11Capturer cap("");
  std::vector<std::uint8_t> frame;
  // One case below the range, one just above it and one negative; the text names width and height
  // as they were given.
  struct Case {
    int w, h;
    const char* text;
  } cases[] = {{0, 1080, "invalid monitor size 0x1080"},
               {16385, 1080, "invalid monitor size 16385x1080"},
               {1920, -1, "invalid monitor size 1920x-1"}};
  for (const Case& c : cases)
    EXPECT_EQ(cap.grab(Monitor{0, 0, c.w, c.h, "", false}, frame).message(), c.text);
  // The size is refused before a shared image is built.
  EXPECT_EQ(cap.rebuilds(), 0);
}

TEST_F(X11DesktopTest, AreaBeyondTheScreenReadsBlack) {
  auto px = pattern(200, 100, 5);
  draw(kScreenW - 200, 0, 200, 100, px);
  X11Capturer cap("");
  // Starts with the wrong size and with bytes that are not zero, so the grab has to resize the
  // buffer and blacken the parts without a screen behind them.
  std::vector<std::uint8_t> frame(10, 0xee);
  // The area starts 20 rows above the screen and reaches 200 columns past its right edge. Only
  // columns 0 to 199 of rows 20 to 99 show the screen, which is the top 80 rows of the drawn
  // picture.
  ASSERT_FALSE(cap.grab(Monitor{kScreenW - 200, -20, 400, 100, "", false}, frame));
  ASSERT_EQ(frame.size(), 400u * 100 * 4);
  EXPECT_TRUE(sameColours(frame, 400, 0, 20, px, 200, 80));
  EXPECT_TRUE(
      sameColours(frame, 400, 200, 0, std::vector<std::uint8_t>(200 * 100 * 4, 0), 200, 100));
  EXPECT_TRUE(sameColours(frame, 400, 0, 0, std::vector<std::uint8_t>(400 * 20 * 4, 0), 400, 20));
}

// An error handler installed the way GTK installs its own: errors of connections it did not
// open are dropped without a word, and nothing is passed on to the handler before it.
Display* gOwnedDisplay = nullptr;
int gForeignErrorsDropped = 0;
// Xlib has one error handler for the whole process, so installing this one replaces whichever was
// there, for the capturer's connection as well.
int dropErrorsOfOtherDisplays(Display* dpy, XErrorEvent*) {
  if (dpy != gOwnedDisplay) gForeignErrorsDropped++;
  return 0;
}

// The log lines that name the fallback to XGetImage.
int fallbackLines(const std::string& path) {
  // A file that cannot be opened counts as no lines.
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("grabbing with XGetImage") != std::string::npos) n++;
  return n;
}

// Run twice: plainly, where MIT-SHM works, and under `unshare --ipc` with OV_TEST_FOREIGN_IPC=1,
// where the server cannot attach our segments and every XShmAttach fails.
TEST_F(X11DesktopTest, GrabEqualsTheScreenWhateverHandlerTheToolkitInstalled) {
  // Only the presence of the variable counts, not its value.
  const bool foreignIpc = std::getenv("OV_TEST_FOREIGN_IPC") != nullptr;
  auto px = pattern(1280, 1024, 31);
  draw(0, 0, 1280, 1024, px);
  const Monitor first{0, 0, 1280, 1024, "", false};
  for (bool toolkitHandler : {false, true}) {
    SCOPED_TRACE(toolkitHandler ? "the toolkit's handler installed last" : "our handler");
    // A writable array, because mkstemp puts the final name into it. Only the name is needed, so
    // the descriptor is closed and the log opens the file itself.
    char path[] = "/tmp/ov-x11-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_FALSE(processLog().open(path));

    X11Capturer cap("");
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(cap.grab(first, frame));  // connects, so the toolkit comes after us
    XErrorHandler before = nullptr;
    if (toolkitHandler) {
      gOwnedDisplay = dpy_;
      // The handler before is kept and put back after the grabs, so the replacement does not reach
      // into later tests.
      before = XSetErrorHandler(dropErrorsOfOtherDisplays);
    }
    // Together with the one above these make seven grabs by one capturer; with a foreign IPC
    // namespace the fallback must still be logged just once.
    for (int i = 0; i < 6; i++) {
      ASSERT_FALSE(cap.grab(first, frame)) << "grab " << i;
      ASSERT_TRUE(sameColours(frame, 1280, 0, 0, px, 1280, 1024)) << "grab " << i;
    }
    if (toolkitHandler) XSetErrorHandler(before);
    // Closed before fallbackLines reads the file.
    processLog().close();

    EXPECT_EQ(cap.usingSharedMemory(), !foreignIpc);
    EXPECT_EQ(fallbackLines(path), foreignIpc ? 1 : 0);
    ::unlink(path);
  }
}

TEST_F(X11DesktopTest, PointerShapeFromTheCursorName) {
  // The cursor set on the root window shows only while the pointer is over it.
  XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, 300, 300);
  // One bit deep, as it serves both as the shape and as the mask of the cursor.
  Pixmap bits = XCreatePixmap(dpy_, root_, 8, 8, 1);
  GC gc = XCreateGC(dpy_, bits, 0, nullptr);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xffff;
  auto cursorWith = [&](bool visible, const char* name) {
    // A mask of all zeros lets no pixel show, which makes the cursor invisible while it is still
    // defined.
    XSetForeground(dpy_, gc, visible ? 1 : 0);
    XFillRectangle(dpy_, bits, gc, 0, 0, 8, 8);
    Cursor c = XCreatePixmapCursor(dpy_, bits, bits, &white, &black, 0, 0);
    if (name) XFixesSetCursorName(dpy_, c, name);
    return c;
  };
  // Unknown names and cursors without a name count as the arrow. The last case shows that an
  // invisible cursor is reported as hidden even though its name is known.
  struct Case {
    bool visible;
    const char* name;
    int code;
  } cases[] = {{true, "xterm", cursor::kText},
               {true, "pointer", cursor::kHand},
               {true, "nwse-resize", cursor::kResizeNWSE},
               {true, "my-own", cursor::kArrow},
               {true, nullptr, cursor::kArrow},
               {false, "xterm", cursor::kHidden}};
  for (const Case& c : cases) {
    Cursor cur = cursorWith(c.visible, c.name);
    XDefineCursor(dpy_, root_, cur);
    // The cursor must be in place on the server before `desktop_` asks over its own connection.
    XSync(dpy_, False);
    EXPECT_EQ(desktop_->cursorShape(), c.code) << (c.name ? c.name : "(no name)") << c.visible;
    XUndefineCursor(dpy_, root_);
    XFreeCursor(dpy_, cur);
  }
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, bits);
}

// The codes are written as numbers, so a renumbering would fail here. Names are matched whole:
// left_ptr is 0, watch is 2, but left_ptr_watch is 11, and crossed_circle is not cross. The last
// two cases, an unmatched name and an empty one, give 0 like the arrow.
TEST(CursorNames, MapToShapeCodes) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"left_ptr", 0},
               {"default", 0},
               {"xterm", 1},
               {"text", 1},
               {"watch", 2},
               {"wait", 2},
               {"crosshair", 3},
               {"cross", 3},
               {"hand1", 4},
               {"hand2", 4},
               {"pointer", 4},
               {"fleur", 5},
               {"move", 5},
               {"all-scroll", 5},
               {"sb_v_double_arrow", 6},
               {"ns-resize", 6},
               {"sb_h_double_arrow", 7},
               {"ew-resize", 7},
               {"fd_double_arrow", 8},
               {"nesw-resize", 8},
               {"bd_double_arrow", 9},
               {"nwse-resize", 9},
               {"not-allowed", 10},
               {"crossed_circle", 10},
               {"left_ptr_watch", 11},
               {"progress", 11},
               {"question_arrow", 0},
               {"", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(cursorCodeForName(c.name), c.code) << c.name;
}

}  // namespace
}  // namespace ov
