// The screen loop over the X server's shared image, which after each frame is the only full
// picture the loop keeps of what the viewer shows: every frame carries exactly the blocks that
// changed since the one before (no block missed, none extra), and the tiles rebuild the screen.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "no_skips.h"
#include "platform/x11/x11_desktop.h"
#include "screen/screen.h"
#include "screen/tiles.h"
#include "stream_recorder.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::endedFrames;
using testing::readFrames;
using testing::ReceivedFrame;
using testing::RecordingSink;

constexpr int kWidth = 1920, kHeight = 1080;

class ScreenOverX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no X display");
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    ASSERT_EQ(DisplayWidth(dpy_, DefaultScreen(dpy_)), kWidth);
    ASSERT_EQ(DisplayHeight(dpy_, DefaultScreen(dpy_)), kHeight);
    fill(0, 0, kWidth, kHeight, 0x203040);
    auto d = X11Desktop::open();
    ASSERT_TRUE(d.ok()) << d.error().message();
    desktop_ = std::move(*d);
    input_.attach(sink_);
  }
  void TearDown() override {
    if (screen_) screen_->Stop();
    screen_.reset();
    desktop_.reset();
    if (gc_) XFreeGC(dpy_, gc_);
    if (dpy_) XCloseDisplay(dpy_);
  }

  void start(bool refine) {
    ScreenOptions o;
    o.frameInterval = 5ms;
    o.idleInterval = 10ms;
    o.ackTimeout = 1h;
    o.refineChanges = refine;
    SessionLink link;
    link.admitted = [] { return true; };
    link.input = &input_;
    screen_ = NewScreen(link, *desktop_, o);
    screen_->Start();
  }

  // Each change is one request, so that the loop never grabs half of it.
  void fill(std::vector<XRectangle> rects, unsigned long colour) {
    XSetForeground(dpy_, gc_, colour);
    XFillRectangles(dpy_, root_, gc_, rects.data(), static_cast<int>(rects.size()));
    XSync(dpy_, False);
  }
  void fill(int x, int y, int w, int h, unsigned long colour) {
    fill({XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                     static_cast<unsigned short>(h)}},
         colour);
  }
  // A picture with text-like rows, a gradient and noise, so that blocks differ in part. It is
  // copied to the screen from a pixmap, since Xlib splits a large image into several requests.
  void picture(int x, int y, int w, int h, std::uint32_t seed) {
    std::vector<std::uint8_t> px;
    testing::paintDesktopLike(px, w, h, seed);
    const int screen = DefaultScreen(dpy_);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen),
                                 ZPixmap, 0, reinterpret_cast<char*>(px.data()), w, h, 32, w * 4);
    ASSERT_NE(image, nullptr);
    Pixmap drawn = XCreatePixmap(dpy_, root_, w, h, DefaultDepth(dpy_, screen));
    XPutImage(dpy_, drawn, gc_, image, 0, 0, 0, 0, w, h);
    XCopyArea(dpy_, drawn, root_, gc_, 0, 0, w, h, x, y);
    XFreePixmap(dpy_, drawn);
    image->data = nullptr;  // owned by `px`
    XDestroyImage(image);
    XSync(dpy_, False);
  }
  // The whole screen as the server has it, 4 bytes a pixel.
  std::vector<std::uint8_t> snapshot() {
    XImage* image = XGetImage(dpy_, root_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    EXPECT_NE(image, nullptr);
    std::vector<std::uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 4);
    if (!image) return out;
    for (int y = 0; y < kHeight; y++)
      std::memcpy(out.data() + static_cast<size_t>(y) * kWidth * 4,
                  image->data + static_cast<size_t>(y) * image->bytes_per_line,
                  static_cast<size_t>(kWidth) * 4);
    XDestroyImage(image);
    for (size_t i = 3; i < out.size(); i += 4)
      out[i] = 0;
    return out;
  }
  std::vector<ReceivedFrame> framesWhenEnded(int n) {
    EXPECT_TRUE(sink_->waitFor([n](const auto& ms) { return endedFrames(ms) >= n; }))
        << "frame " << n << " within the wait";
    auto f = readFrames(sink_->messages());
    EXPECT_TRUE(f) << "malformed stream";
    return f ? *f : std::vector<ReceivedFrame>{};
  }

  struct Change {
    const char* name;
    std::function<void()> paint;
  };
  std::vector<Change> changes() {
    return {
        {"a few pixels", [this] { fill(100, 300, 10, 10, 0xffffff); }},
        {"two distant rows of blocks",
         [this] {
           fill({XRectangle{50, 40, 300, 20}, XRectangle{1500, 1000, 200, 30}}, 0x804020);
         }},
        {"a tall window, grabbed in several steps", [this] { picture(300, 100, 900, 800, 3); }},
        {"part of that window again", [this] { picture(400, 200, 500, 700, 4); }},
        {"the whole screen", [this] { fill(0, 0, kWidth, kHeight, 0x102030); }},
        {"the bottom edge", [this] { fill(kWidth - 20, kHeight - 10, 20, 10, 0xff0000); }},
        {"a picture over the whole screen", [this] { picture(0, 0, kWidth, kHeight, 5); }},
    };
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  std::unique_ptr<X11Desktop> desktop_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Dchan input_{"input"};
  std::unique_ptr<Screen> screen_;
};

// Each frame after the first carries the blocks a comparison of the whole screen before and
// after the change finds, in the same order.
TEST_F(ScreenOverX11, EachFrameCarriesExactlyTheChangedBlocks) {
  start(/*refine=*/false);
  auto f = framesWhenEnded(1);
  ASSERT_EQ(f.size(), 1u);
  screen_->Ack(1);
  int n = 1;
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> before = snapshot();
    c.paint();
    std::vector<std::uint8_t> after = snapshot();
    std::vector<ScreenRect> want;
    diffBlocks(before.data(), after.data(), kWidth, kHeight, want);
    ASSERT_FALSE(want.empty());
    f = framesWhenEnded(++n);
    ASSERT_EQ(f.size(), static_cast<size_t>(n)) << "one frame per change";
    EXPECT_EQ(f.back().rects, want);
    screen_->Ack(static_cast<std::int32_t>(f.back().sequence));
  }
}

// With the blocks shrunk to their changed pixels and joined, the tiles painted one frame over
// the other still give the screen.
TEST_F(ScreenOverX11, TheTilesRebuildTheScreen) {
  start(/*refine=*/true);
  std::vector<std::uint8_t> shown(static_cast<size_t>(kWidth) * kHeight * 4, 0);
  size_t painted = 0;
  int n = 1;
  auto check = [&](const char* step) {
    auto f = framesWhenEnded(n);
    ASSERT_EQ(f.size(), static_cast<size_t>(n)) << step;
    for (; painted < f.size(); painted++)
      ASSERT_TRUE(testing::paintFrame(f[painted], shown, kWidth, kHeight)) << step;
    auto err = testing::compareColours(snapshot(), shown, kWidth);
    EXPECT_LT(err.mean, 4.5) << step;
    EXPECT_LT(err.worstBlock, 12.0) << step;
    screen_->Ack(static_cast<std::int32_t>(f.back().sequence));
  };
  check("the first frame");
  for (const Change& c : changes()) {
    c.paint();
    n++;
    check(c.name);
  }
}

}  // namespace
}  // namespace ov
