#pragma once
// Which desktop backend the program uses: X11 or Wayland (through the desktop portal).
//
// OV_DESKTOP=x11|wayland decides when set; otherwise XDG_SESSION_TYPE=wayland or a set
// WAYLAND_DISPLAY picks Wayland, also where DISPLAY points at Xwayland (which shows only the
// X clients' windows); everything else is X11. A build without the Wayland backend always uses
// X11 and says why.

#include <string>

namespace ov {

enum class DesktopKind { kX11, kWayland };

struct DesktopChoice {
  DesktopKind kind = DesktopKind::kX11;
  std::string reason;  // for the log, e.g. "XDG_SESSION_TYPE=wayland"
};

// The variables' values, nullptr for unset ones.
DesktopChoice chooseDesktop(const char* ovDesktop, const char* sessionType,
                            const char* waylandDisplay, bool waylandBuilt);

// "wayland" or "x11".
const char* desktopName(DesktopKind kind);

}  // namespace ov
