// Which desktop backend the program picks from its environment.

#include "frame/desktop_choice.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(DesktopChoice, FromTheEnvironment) {
  struct Case {
    const char* ovDesktop;
    const char* sessionType;
    const char* waylandDisplay;
    bool built;
    DesktopKind kind;
    const char* reason;
    bool portalOnly = false;
  } cases[] = {
      // Plain X11 sessions, also with DISPLAY only (DISPLAY plays no part).
      {nullptr, nullptr, nullptr, true, DesktopKind::kX11, "no Wayland session"},
      {nullptr, "x11", nullptr, true, DesktopKind::kX11, "no Wayland session"},
      {nullptr, "", "", true, DesktopKind::kX11, "no Wayland session"},
      // Wayland sessions, where DISPLAY would reach only Xwayland.
      {nullptr, "wayland", nullptr, true, DesktopKind::kWayland, "XDG_SESSION_TYPE=wayland"},
      {nullptr, "wayland", "wayland-0", true, DesktopKind::kWayland, "XDG_SESSION_TYPE=wayland"},
      {nullptr, nullptr, "wayland-0", true, DesktopKind::kWayland, "WAYLAND_DISPLAY is set"},
      {nullptr, "tty", "wayland-1", true, DesktopKind::kWayland, "WAYLAND_DISPLAY is set"},
      // The override wins either way.
      {"x11", "wayland", "wayland-0", true, DesktopKind::kX11, "OV_DESKTOP=x11"},
      {"wayland", "x11", nullptr, true, DesktopKind::kWayland, "OV_DESKTOP=wayland"},
      // The portal asked for: the session still decides, only the way to Wayland is fixed.
      {"portal", "wayland", nullptr, true, DesktopKind::kWayland, "XDG_SESSION_TYPE=wayland", true},
      {"portal", nullptr, "wayland-0", true, DesktopKind::kWayland, "WAYLAND_DISPLAY is set", true},
      {"portal", "x11", nullptr, true, DesktopKind::kX11, "no Wayland session"},
      {"quartz", "wayland", nullptr, true, DesktopKind::kWayland,
       "XDG_SESSION_TYPE=wayland; OV_DESKTOP=quartz is neither x11, wayland nor portal"},
      // A build without the Wayland backend stays on X11 and says why.
      {nullptr, "wayland", nullptr, false, DesktopKind::kX11,
       "XDG_SESSION_TYPE=wayland, but this build has no Wayland desktop"},
      {"wayland", nullptr, nullptr, false, DesktopKind::kX11,
       "OV_DESKTOP=wayland, but this build has no Wayland desktop"},
      {"portal", "wayland", nullptr, false, DesktopKind::kX11,
       "XDG_SESSION_TYPE=wayland, but this build has no Wayland desktop"},
  };
  for (const Case& c : cases) {
    DesktopChoice choice = chooseDesktop(c.ovDesktop, c.sessionType, c.waylandDisplay, c.built);
    SCOPED_TRACE(testing::Message()
                 << (c.ovDesktop ? c.ovDesktop : "-") << " "
                 << (c.sessionType ? c.sessionType : "-") << " "
                 << (c.waylandDisplay ? c.waylandDisplay : "-") << " " << c.built);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.reason, c.reason);
    EXPECT_EQ(choice.portalOnly, c.portalOnly);
  }
  EXPECT_STREQ(desktopName(DesktopKind::kWayland), "wayland");
  EXPECT_STREQ(desktopName(DesktopKind::kX11), "x11");
}

TEST(DesktopChoice, WaylandRoute) {
  const std::string missing = "nobody on the session bus owns org.gnome.Mutter.RemoteDesktop";
  struct Case {
    bool portalOnly;
    std::string mutterMissing;
    bool mutter;
    std::string reason;
  } cases[] = {
      {false, "", true,
       "mutter's remote desktop: org.gnome.Mutter.RemoteDesktop is on the session bus"},
      {false, missing, false, "the desktop portal: " + missing},
      {true, "", false, "the desktop portal, as OV_DESKTOP=portal asks"},
      {true, missing, false, "the desktop portal, as OV_DESKTOP=portal asks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.portalOnly << " " << c.mutterMissing);
    DesktopChoice desktop{DesktopKind::kWayland, "XDG_SESSION_TYPE=wayland", c.portalOnly};
    WaylandRoute route = chooseWaylandRoute(desktop, c.mutterMissing);
    EXPECT_EQ(route.mutter, c.mutter);
    EXPECT_EQ(route.reason, c.reason);
  }
}

// The versions found, as the choice's log line gives them: what is missing says so.
TEST(DesktopChoice, VersionsFoundForTheLog) {
  DesktopVersions gnome48;
  gnome48.mutterRemoteDesktop = 1;
  gnome48.mutterScreenCast = 4;
  gnome48.portalRemoteDesktop = 2u;
  gnome48.portalScreenCast = 5u;
  DesktopVersions portalOnly;
  portalOnly.portalRemoteDesktop = 1u;
  struct Case {
    DesktopVersions versions;
    std::string wayland;
  } cases[] = {
      {gnome48,
       "mutter remote desktop version 1, mutter screen cast version 4, portal remote desktop "
       "version 2, portal screen cast version 5"},
      {portalOnly,
       "no mutter remote desktop, no mutter screen cast, portal remote desktop version 1, no "
       "portal screen cast"},
      {DesktopVersions{},
       "no mutter remote desktop, no mutter screen cast, no portal remote desktop, no portal "
       "screen cast"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(waylandVersionsText(c.versions), c.wayland);

  struct XCase {
    std::string vendor;
    int release;
    std::string unknown;
    std::string text;
  } xcases[] = {
      {"The X.Org Foundation", 12101011, "",
       "X server \"The X.Org Foundation\" release 12101011 (1.21.1.11)"},
      {"The X.Org Foundation", 12013000, "",
       "X server \"The X.Org Foundation\" release 12013000 (1.20.13)"},
      {"Some Vendor", 7, "", "X server \"Some Vendor\" release 7"},
      {"", 0, "DISPLAY is not set", "X server unknown: DISPLAY is not set"},
  };
  for (const XCase& c : xcases) {
    DesktopVersions v;
    v.xVendor = c.vendor;
    v.xRelease = c.release;
    v.xUnknown = c.unknown;
    EXPECT_EQ(xServerText(v), c.text);
  }
}

}  // namespace
}  // namespace ov
