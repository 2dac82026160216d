#include "platform/x11/x11_server_version.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace ov {

Result<XServerVersion> readXServerVersion() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Error("DISPLAY is not set");
  Display* display = XOpenDisplay(name);
  if (!display) return Error("no X server answers on DISPLAY");
  XServerVersion version;
  const char* vendor = ServerVendor(display);
  version.vendor = vendor ? vendor : "";
  version.release = VendorRelease(display);
  XCloseDisplay(display);
  return version;
}

}  // namespace ov
