#pragma once
// The X server's vendor and release, read over a short connection of its own for the log line
// that names the desktop. No X header is needed to use it.

#include <string>

#include "base/error.h"

namespace ov {

struct XServerVersion {
  std::string vendor;  // "The X.Org Foundation"
  int release = 0;     // the vendor's release number, 12101011 for X.Org's 1.21.1.11
};

// Errors: DISPLAY unset, or no X server answers there.
Result<XServerVersion> readXServerVersion();

}  // namespace ov
