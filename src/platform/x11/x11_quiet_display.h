#pragma once
// Server connections of the input backends, whose X errors are expected (windows vanish while
// they are looked at) and ignored; other connections' errors go to the handler installed before.

#include <X11/Xlib.h>

#include <string>

namespace ov {

// Opens `name` ("" for $DISPLAY); null when it cannot.
Display* openQuietDisplay(const std::string& name);
void closeQuietDisplay(Display* dpy);

}  // namespace ov
