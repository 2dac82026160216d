#include "frame/desktop_choice.h"

#include <string_view>

namespace ov {

namespace {

bool set(const char* value) {
  return value && *value;
}

}  // namespace

DesktopChoice chooseDesktop(const char* ovDesktop, const char* sessionType,
                            const char* waylandDisplay, bool waylandBuilt) {
  DesktopChoice choice;
  std::string ignored;
  bool portal = false;
  if (set(ovDesktop)) {
    std::string_view wanted = ovDesktop;
    if (wanted == "x11") return {DesktopKind::kX11, "OV_DESKTOP=x11"};
    if (wanted == "wayland") {
      if (waylandBuilt) return {DesktopKind::kWayland, "OV_DESKTOP=wayland"};
      return {DesktopKind::kX11, "OV_DESKTOP=wayland, but this build has no Wayland desktop"};
    }
    // The session decides as without it; only the way to a Wayland desktop is fixed.
    if (wanted == "portal")
      portal = true;
    else
      ignored = "; OV_DESKTOP=" + std::string(wanted) + " is neither x11, wayland nor portal";
  }
  if (set(sessionType) && std::string_view(sessionType) == "wayland")
    choice = {DesktopKind::kWayland, "XDG_SESSION_TYPE=wayland"};
  else if (set(waylandDisplay))
    choice = {DesktopKind::kWayland, "WAYLAND_DISPLAY is set"};
  else
    choice = {DesktopKind::kX11, "no Wayland session"};
  if (choice.kind == DesktopKind::kWayland && !waylandBuilt)
    choice = {DesktopKind::kX11, choice.reason + ", but this build has no Wayland desktop"};
  choice.reason += ignored;
  choice.portalOnly = portal && choice.kind == DesktopKind::kWayland;
  return choice;
}

WaylandRoute chooseWaylandRoute(const DesktopChoice& desktop, const std::string& mutterMissing) {
  if (desktop.portalOnly) return {false, "the desktop portal, as OV_DESKTOP=portal asks"};
  if (!mutterMissing.empty()) return {false, "the desktop portal: " + mutterMissing};
  return {true, "mutter's remote desktop: org.gnome.Mutter.RemoteDesktop is on the session bus"};
}

const char* desktopName(DesktopKind kind) {
  return kind == DesktopKind::kWayland ? "wayland" : "x11";
}

}  // namespace ov
