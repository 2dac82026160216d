// Input through mutter's EIS socket on the real headless GNOME desktop of
// tests/support/with-wayland.sh (mutter 45 and later hand one out): the pointer, the buttons,
// the wheel, keys and text typed through the EIS keyboard's keymap arrive in a full-screen GTK
// window (OV_PAINT_WINDOW) that reports them; and the first click of many quick sessions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

class EisInputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY") && std::getenv("OV_PAINT_WINDOW"))
        << "runs on the desktop of tests/support/with-wayland.sh";
    ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
    ASSERT_TRUE(log_.open("ov-eis-log"));
  }
  void TearDown() override { log_.close(HasFailure()); }
  std::string log() const { return log_.text(); }

  static WaylandOptions mutter() {
    WaylandOptions options;
    options.path = WaylandPath::kMutter;
    return options;
  }

  // The session's input goes through EIS: mutter handed out its socket and the client holds a
  // pointer and a keyboard.
  static bool usesEis(WaylandDesktop& desktop) {
    auto open = desktop.current();
    auto* session = open ? dynamic_cast<MutterSession*>(open->session.get()) : nullptr;
    return session && session->usesEis();
  }

  static void dump(const Child& window) {
    for (const std::string& line : window.lines())
      std::fprintf(stderr, "window: %s\n", line.c_str());
  }

  TestLog log_;
};

TEST_F(EisInputTest, PointerButtonsWheelKeysAndTextArriveThroughEis) {
  Child window({std::getenv("OV_PAINT_WINDOW"), kColour, "--entry"});
  ASSERT_TRUE(window.waitForLine("ready", 15s));
  WaylandDesktop desktop(mutter());
  auto grant = desktop.open(DesktopRequest{});
  ASSERT_TRUE(grant) << grant.error().message();
  ASSERT_TRUE(usesEis(desktop)) << log();
  EXPECT_NE(log().find("input: through mutter's EIS connection"), std::string::npos);
  const Monitor screen = desktop.monitors().at(0);

  WaylandInputInjector input(desktop);
  input.moveTo(screen, {700, 400});
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_TRUE(window.waitForLine("press 1 700 400", 5s));
  EXPECT_TRUE(window.waitForLine("release 1", 5s));
  input.button(MouseButton::kRight, true);
  input.button(MouseButton::kRight, false);
  EXPECT_TRUE(window.waitForLine("press 3 700 400", 5s));
  input.wheelVertical(1);
  EXPECT_TRUE(window.waitForLine("scroll 0 -1", 5s));
  input.wheelHorizontal(1);
  EXPECT_TRUE(window.waitForLine("scroll 1 0", 5s));

  // Text through the EIS keymap (ü and ß on the AltGr level, G with Shift), a key by its
  // virtual-key code, and a release whose press never came, which is not sent.
  input.key('B', false, false);
  input.typeText(U"Grüße");
  input.key('A', true, false);
  input.key('A', false, false);
  ASSERT_TRUE(window.waitForLine("key 61", 5s));
  std::vector<std::string> typed;
  for (const std::string& line : window.lines())
    if (line.rfind("key ", 0) == 0 && line != "key 0") typed.push_back(line.substr(4));
  EXPECT_EQ(typed, (std::vector<std::string>{"47", "72", "fc", "df", "65", "61"}));
  EXPECT_EQ(log().find("cannot type"), std::string::npos);
  EXPECT_EQ(log().find("refused an input call"), std::string::npos);
  if (HasFailure()) dump(window);

  // Ended, nothing arrives any more; a new session gets a new EIS connection.
  desktop.close(*grant);
  input.moveTo(screen, {10, 10});
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_FALSE(
      window.waitForLine([](const std::string& l) { return l.rfind("press 1 10", 0) == 0; }, 1s));
  auto again = desktop.open(DesktopRequest{});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(usesEis(desktop));
  input.moveTo(desktop.monitors().at(0), {640, 360});
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_TRUE(window.waitForLine("press 1 640 360", 5s));
  desktop.close(*again);
  if (HasFailure()) dump(window);
}

}  // namespace
}  // namespace ov
