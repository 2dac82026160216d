// The Wayland backend through mutter's own remote-desktop interfaces on a real headless GNOME
// desktop: run under tests/support/with-wayland.sh. Nothing answers any question here: mutter
// asks none. A full-screen GTK window (OV_PAINT_WINDOW) shows a known colour and a text field
// and reports the input that reaches it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

class WaylandMutterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY") && std::getenv("OV_PAINT_WINDOW"))
        << "runs on the desktop of tests/support/with-wayland.sh";
    ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
    ASSERT_TRUE(log_.open("ov-mutter-log"));
  }
  void TearDown() override { log_.close(HasFailure()); }
  std::string log() const { return log_.text(); }

  static WaylandOptions mutter() {
    WaylandOptions options;
    options.path = WaylandPath::kMutter;
    return options;
  }

  // Grabs until the centre of the display shows the window's colour.
  static bool showsTheWindow(Capturer& capturer, const Monitor& screen) {
    std::vector<std::uint8_t> frame;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      if (Error e = capturer.grab(screen, frame)) {
        ADD_FAILURE() << e.message();
        return false;
      }
      if (centreHasColour(frame, screen.width, screen.height)) return true;
      capturer.waitForChange(200ms);
    }
    return false;
  }

  TestLog log_;
};

TEST_F(WaylandMutterTest, OpensWithoutAQuestionShowsTheWindowAndTakesInput) {
  Child window({std::getenv("OV_PAINT_WINDOW"), kColour, "--entry"});
  ASSERT_TRUE(window.waitForLine("ready", 15s));

  WaylandDesktop desktop(mutter());
  bool asked = false;
  DesktopRequest request;
  request.asking = [&] { asked = true; };
  auto grant = desktop.open(request);
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_FALSE(asked) << "mutter's session puts no question to the person";
  EXPECT_TRUE(grant->pointer);
  EXPECT_TRUE(grant->keyboard);
  EXPECT_FALSE(grant->clipboard);
  auto open = desktop.current();
  ASSERT_TRUE(open);
  EXPECT_STREQ(open->session->provider(), "mutter");
  std::vector<Monitor> monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const Monitor screen = monitors[0];
  EXPECT_EQ(screen.left, 0);
  EXPECT_EQ(screen.top, 0);
  EXPECT_EQ(screen.width, 1280);
  EXPECT_EQ(screen.height, 720);
  EXPECT_TRUE(screen.primary);
  EXPECT_EQ(screen.key, std::to_string(open->displays[0].stream.node));

  auto capturer = desktop.newCapturer();
  EXPECT_TRUE(showsTheWindow(*capturer, screen)) << "the window's colour is not in the picture";

  WaylandInputInjector input(desktop);
  // The pointer beside the pictures: over the text field the text cursor, at the place it went.
  input.moveTo(screen, {300, 120});
  auto positionBecomes = [&](PixelPoint at) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto p = desktop.pointerPosition();
      if (p && p->at == at) return true;
    }
    return false;
  };
  EXPECT_TRUE(positionBecomes({300, 120})) << "no pointer position from the compositor";
  auto shapeBecomes = [&](int code) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (desktop.cursorShape() == code) return true;
    return false;
  };
  EXPECT_TRUE(shapeBecomes(cursor::kText)) << "shape " << desktop.cursorShape();

  // The window hears of moves over its colour with the next press (its motion is reported at
  // its next frame), so the press carries the proof that the move arrived.
  input.moveTo(screen, {700, 400});
  EXPECT_TRUE(positionBecomes({700, 400}));
  EXPECT_TRUE(shapeBecomes(cursor::kArrow)) << "shape " << desktop.cursorShape();
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_TRUE(window.waitForLine("press 1 700 400", 5s));
  EXPECT_TRUE(window.waitForLine("release 1", 5s));
  input.wheelVertical(1);
  EXPECT_TRUE(window.waitForLine("scroll 0 -1", 5s));

  // A key released that was never pressed here (its press went to another session) is not
  // sent: mutter would refuse it. Then text, and a key by its virtual-key code.
  input.key('B', false, false);
  input.typeText(U"Grüße");
  input.key('A', true, false);
  input.key('A', false, false);
  ASSERT_TRUE(window.waitForLine("key 61", 5s));
  std::vector<std::string> typed;
  for (const std::string& line : window.lines())
    if (line.rfind("key ", 0) == 0 && line != "key 0") typed.push_back(line.substr(4));
  EXPECT_EQ(typed, (std::vector<std::string>{"47", "72", "fc", "df", "65", "61"}));
  EXPECT_EQ(log().find("refused an input call"), std::string::npos);
  if (HasFailure())
    for (const std::string& line : window.lines())
      std::fprintf(stderr, "window: %s\n", line.c_str());

  // The session ends: nothing more arrives, nothing is shared.
  open.reset();
  desktop.close(*grant);
  EXPECT_FALSE(desktop.current());
  EXPECT_EQ(desktop.monitors()[0].width, 0);
  std::vector<std::uint8_t> frame;
  EXPECT_TRUE(capturer->grab(screen, frame));
  input.moveTo(screen, {10, 10});
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_FALSE(
      window.waitForLine([](const std::string& l) { return l.rfind("press", 0) == 0; }, 1s));

  // The next technician's session opens the same way and is driven again.
  auto again = desktop.open(request);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(asked);
  std::vector<Monitor> second = desktop.monitors();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(showsTheWindow(*capturer, second[0]));
  input.moveTo(second[0], {640, 360});
  EXPECT_TRUE(positionBecomes({640, 360}));
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_TRUE(window.waitForLine("press 1 640 360", 5s));
  if (HasFailure())
    for (const std::string& line : window.lines())
      std::fprintf(stderr, "window: %s\n", line.c_str());
  desktop.close(*again);
  EXPECT_NE(log().find("mutter shares 1 display(s)"), std::string::npos);
}

// The pictures taken away from outside the program (their PipeWire node destroyed): the
// session is lost, reported once, and closing it afterwards is quiet.
TEST_F(WaylandMutterTest, SharingStoppedFromOutsideIsReportedOnce) {
  WaylandDesktop desktop(mutter());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  DesktopRequest request;
  request.lost = [&](const std::string& why) {
    std::lock_guard lock(mu);
    reasons.push_back(why);
    cv.notify_all();
  };
  auto grant = desktop.open(std::move(request));
  ASSERT_TRUE(grant) << grant.error().message();
  std::vector<Monitor> monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  auto capturer = desktop.newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(capturer->grab(monitors[0], frame));

  Child destroy({"/usr/bin/pw-cli", "destroy", monitors[0].key}, true);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return !reasons.empty(); }))
        << "the loss was not reported";
  }
  EXPECT_FALSE(desktop.current());
  EXPECT_EQ(desktop.monitors()[0].width, 0);
  EXPECT_TRUE(capturer->grab(monitors[0], frame));
  desktop.close(*grant);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(reasons.size(), 1u);
  // Mutter was told to stop the session it had started, and did not refuse.
  EXPECT_EQ(log().find("stopping the remote-desktop session"), std::string::npos);
}

}  // namespace
}  // namespace ov
