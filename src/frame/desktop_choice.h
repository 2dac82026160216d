#pragma once
// Which desktop backend the program uses: X11 or Wayland, and on Wayland which way to it:
// mutter's own remote-desktop interfaces (GNOME) or the desktop portal.
//
// OV_DESKTOP=x11|wayland decides when set; otherwise XDG_SESSION_TYPE=wayland or a set
// WAYLAND_DISPLAY picks Wayland, also where DISPLAY points at Xwayland (which shows only the X
// clients' windows); everything else is X11. A build without the Wayland backend always uses X11
// and says why. On Wayland mutter's interfaces are used when org.gnome.Mutter.RemoteDesktop is on
// the session bus with an interface version the program can use and the portal was not asked for
// (OV_DESKTOP=portal, which leaves the rest of the choice as it is); the portal otherwise. A
// session mutter then refuses still goes to the portal, and the log says so with mutter's answer.

#include <optional>
#include <string>

namespace ov {

enum class DesktopKind { kX11, kWayland };

struct DesktopChoice {
  DesktopKind kind = DesktopKind::kX11;
  std::string reason;       // for the log, e.g. "XDG_SESSION_TYPE=wayland"
  bool portalOnly = false;  // Wayland through the desktop portal, whatever the desktop offers
};

// The variables' values, nullptr for unset ones.
DesktopChoice chooseDesktop(const char* ovDesktop, const char* sessionType,
                            const char* waylandDisplay, bool waylandBuilt);

// The way to a Wayland desktop.
struct WaylandRoute {
  bool mutter = false;  // mutter's own interfaces, else the desktop portal
  std::string reason;   // for the log
};

// `mutterMissing`: why mutter's remote desktop cannot be used (empty when its name is owned on
// the session bus and its version is usable).
WaylandRoute chooseWaylandRoute(const DesktopChoice& desktop, const std::string& mutterMissing);

// "wayland" or "x11".
const char* desktopName(DesktopKind kind);

// What the desktop found says of its versions, for the line that logs the choice; the empty
// ones were not found.
struct DesktopVersions {
  // Wayland: the Version properties of mutter's remote desktop and screen cast, and the
  // version properties of the portal's remote-desktop and screen-cast interfaces.
  std::optional<int> mutterRemoteDesktop;
  std::optional<int> mutterScreenCast;
  std::optional<unsigned> portalRemoteDesktop;
  std::optional<unsigned> portalScreenCast;
  // X11: the server's vendor and release, or why they are not known.
  std::string xVendor;
  int xRelease = 0;
  std::string xUnknown;
};

// "mutter remote desktop version 1, mutter screen cast version 4, portal remote desktop
// version 2, portal screen cast version 5", with "no mutter screen cast" and the like for the
// ones not found.
std::string waylandVersionsText(const DesktopVersions& versions);

// "X server "The X.Org Foundation" release 12101011 (1.21.1.11)" (X.Org's release read as its
// version), "X server "Vendor" release 7", or "X server unknown: <why>".
std::string xServerText(const DesktopVersions& versions);

}  // namespace ov
