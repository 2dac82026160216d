// The way to a Wayland desktop when the session bus names mutter's remote desktop but it cannot
// be used: run on a private session bus that starts nothing on demand, where a fixture
// (OV_MUTTER_REFUSES, tests/support/mutter_refuses.py) owns org.gnome.Mutter.RemoteDesktop and
// refuses. The program then goes to the desktop portal and its log says which way and why.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"
#include "frame/desktop_choice.h"
#include "platform/wayland/mutter_clipboard.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

std::string fixture() {
  const char* p = std::getenv("OV_MUTTER_REFUSES");
  return p ? p : "";
}

// The fixture in one of its modes, owning its names until it is destroyed.
std::unique_ptr<Child> refusing(const std::string& mode) {
  auto child =
      std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", fixture(), mode});
  if (!child->waitForLine("ready", 20s)) return nullptr;
  return child;
}

class MutterFallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS") && !fixture().empty())
        << "runs on a private session bus with OV_MUTTER_REFUSES set";
    char dir[] = "/tmp/ov-mutter-fallback-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_FALSE(processLog().open(dir_ + "/log"));
  }
  void TearDown() override {
    processLog().close();
    std::remove((dir_ + "/log").c_str());
    rmdir(dir_.c_str());
  }
  std::string log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The program's desktop choice on a Wayland session.
  const DesktopChoice wayland_ = chooseDesktop(nullptr, "wayland", "wayland-0", true);
  std::string dir_;
};

// What the program decides before any session: mutter's remote desktop only where it is there
// with a usable interface; the reason goes to the log as the way's name.
TEST_F(MutterFallbackTest, TheRouteNamesWhyMutterIsNotUsed) {
  struct Case {
    const char* mode;  // the fixture's, or nullptr for none on the bus
    bool mutter;
    const char* reason;
  } cases[] = {
      {nullptr, false,
       "the desktop portal: nobody on the session bus owns org.gnome.Mutter.RemoteDesktop"},
      {"version0", false,
       "the desktop portal: mutter's remote desktop has version 0; this program needs 1 or later"},
      // The version is fine: only the session itself will be refused.
      {"refuse", true,
       "mutter's remote desktop: org.gnome.Mutter.RemoteDesktop is on the session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "no fixture");
    std::unique_ptr<Child> owner;
    if (c.mode) {
      owner = refusing(c.mode);
      ASSERT_TRUE(owner) << "the fixture did not come up";
    }
    Error missing = MutterSession::available();
    WaylandRoute route = chooseWaylandRoute(wayland_, missing ? missing.message() : "");
    EXPECT_EQ(route.mutter, c.mutter);
    EXPECT_EQ(route.reason, c.reason);
    if (owner) {
      EXPECT_TRUE(owner->waitForLine("call Get Version", 5s)) << "the version was not asked";
    }
  }
}

// A session mutter refuses goes to the desktop portal, and the log says so with mutter's
// answer; mutter's clipboard is not linked to anything. Here the bus has no portal, so the
// portal's own refusal ends the opening, as an error and never a crash or a hang.
TEST_F(MutterFallbackTest, ARefusedSessionTakesThePortal) {
  auto owner = refusing("refuse");
  ASSERT_TRUE(owner) << "the fixture did not come up";
  ASSERT_FALSE(MutterSession::available());

  WaylandOptions options;
  options.path = WaylandPath::kMutter;
  options.clipboard = MutterClipboard::create();
  WaylandDesktop desktop(options);
  DesktopRequest request;
  bool lost = false;
  request.lost = [&lost](const std::string&) { lost = true; };
  Result<DesktopGrant> grant = desktop.open(std::move(request));

  EXPECT_TRUE(owner->waitForLine("call CreateSession", 5s)) << "mutter was not asked";
  const std::string text = log();
  EXPECT_NE(text.find("desktop: mutter's remote desktop refused the session (creating the "
                      "remote-desktop session: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("remote desktop sessions are not allowed here); the desktop portal is "
                      "asked instead"),
            std::string::npos)
      << text;
  ASSERT_FALSE(grant) << "a session opened without mutter or a portal";
  EXPECT_NE(grant.error().message().find("org.freedesktop.portal.Desktop"), std::string::npos)
      << grant.error().message();
  EXPECT_NE(text.find("the Wayland screen is not shared: "), std::string::npos) << text;
  EXPECT_FALSE(lost);
  // Nothing carries the clipboard: reads give nothing, writes are refused.
  EXPECT_EQ(options.clipboard->readText(), std::nullopt);
  EXPECT_FALSE(options.clipboard->writeText("not carried"));
}

}  // namespace
}  // namespace ov
