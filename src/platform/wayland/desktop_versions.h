#pragma once
// The interface versions the Wayland desktop offers on the session bus, read for the log line
// that names the way to the desktop: mutter's remote desktop and screen cast (their Version
// properties) and the desktop portal's (its interfaces' version properties). No GLib header is
// needed to use it.

#include <optional>

namespace ov {

struct WaylandVersions {
  std::optional<int> mutterRemoteDesktop;
  std::optional<int> mutterScreenCast;
  std::optional<unsigned> portalRemoteDesktop;
  std::optional<unsigned> portalScreenCast;
};

// Each version nobody answers for (no such name on the bus, no such property, another type)
// stays empty; a missing session bus leaves all of them empty. Waits at most about a second per
// question.
WaylandVersions readWaylandVersions();

}  // namespace ov
