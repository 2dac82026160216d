#include "frame/desktop_choice.h"

#include <string_view>

#include "base/format.h"

namespace ov {

namespace {

// An empty variable counts as unset.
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

namespace {

template <typename T>
std::string versionOf(const char* what, const std::optional<T>& version) {
  if (!version) return format("no %v", what);
  return format("%v version %v", what, *version);
}

}  // namespace

std::string waylandVersionsText(const DesktopVersions& v) {
  return versionOf("mutter remote desktop", v.mutterRemoteDesktop) + ", " +
         versionOf("mutter screen cast", v.mutterScreenCast) + ", " +
         versionOf("portal remote desktop", v.portalRemoteDesktop) + ", " +
         versionOf("portal screen cast", v.portalScreenCast);
}

std::string xServerText(const DesktopVersions& v) {
  if (!v.xUnknown.empty()) return "X server unknown: " + v.xUnknown;
  std::string text = format("X server \"%v\" release %v", v.xVendor, v.xRelease);
  // X.Org numbers its releases major, minor, patch and snapshot in decimal places.
  if (v.xVendor.find("X.Org") != std::string::npos && v.xRelease > 0) {
    const int r = v.xRelease;
    text += format(" (%v.%v.%v", r / 10000000, r / 100000 % 100, r / 1000 % 100);
    if (r % 1000) text += format(".%v", r % 1000);
    text += ")";
  }
  return text;
}

}  // namespace ov
