#pragma once
// Server connections of the input backends, whose X errors are expected (windows vanish while
// they are looked at) and ignored; other connections' errors go to the handler installed before.

#include <X11/Xlib.h>

#include <string>

#include "base/error.h"

namespace ov {

// Opens `name` ("" for $DISPLAY). Error: "cannot open X display NAME".
Result<Display*> openQuietDisplay(const std::string& name);
void closeQuietDisplay(Display* dpy);

}  // namespace ov
