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

}  // namespace ov
