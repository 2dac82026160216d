// Input sent at once after a session's first picture, through mutter's own remote-desktop
// session on the headless GNOME desktop of tests/support/with-wayland.sh: in many quick sessions
// the first move, press and release each reach the full-screen test window (OV_PAINT_WINDOW).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

class FirstInputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY") && std::getenv("OV_PAINT_WINDOW"))
        << "runs on the desktop of tests/support/with-wayland.sh";
    ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
    ASSERT_TRUE(log_.open("ov-first-input-log"));
  }
  void TearDown() override { log_.close(HasFailure()); }
  std::string log() const { return log_.text(); }
  TestLog log_;
};

// The first picture, then at once a move and a click at a place of its own for each session:
// the window reports the press where the move put the pointer, and the release. (A press sent
// right after a new session's first move used to reach no window; its release did.)
TEST_F(FirstInputTest, TheFirstClickAfterTheFirstPictureArrivesInEverySession) {
  Child window({std::getenv("OV_PAINT_WINDOW"), kColour});
  ASSERT_TRUE(window.waitForLine("ready", 15s));
  WaylandOptions options;
  options.path = WaylandPath::kMutter;
  WaylandDesktop desktop(options);
  constexpr int kSessions = 10;
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(format("session %v", i + 1));
    auto grant = desktop.open(DesktopRequest{});
    ASSERT_TRUE(grant) << grant.error().message();
    std::vector<Monitor> monitors = desktop.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    const Monitor screen = monitors[0];
    auto capturer = desktop.newCapturer();
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(capturer->grab(screen, frame)) << "no first picture";
    {
      WaylandInputInjector input(desktop);
      const PixelPoint at{200 + 60 * i, 150 + 30 * i};
      input.moveTo(screen, at);
      input.button(MouseButton::kLeft, true);
      input.button(MouseButton::kLeft, false);
      EXPECT_TRUE(window.waitForLine(format("press 1 %v %v", at.x, at.y), 5s)) << [&] {
        std::string all;
        for (const std::string& l : window.lines())
          all += l + " | ";
        return all;
      }();
      EXPECT_TRUE(window.waitForLine("release 1", 5s));
    }
    capturer.reset();
    desktop.close(*grant);
  }
}

}  // namespace
}  // namespace ov
