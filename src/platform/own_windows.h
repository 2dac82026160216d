#pragma once
// The questions that keep the program's own windows out of the technician's reach: whether the
// window under a desktop pixel is one of ours, and whether ours is the active one.
//
// Implementations are safe to call from any thread.

#include "platform/input_injector.h"

namespace ov {

class OwnWindows {
 public:
  virtual ~OwnWindows() = default;

  // True when the application window under a desktop pixel belongs to this process. Where the
  // desktop does not tell positions, true while the pointer is inside one of our windows.
  virtual bool windowAtIsOurs(PixelPoint at) = 0;
  // True when the active (foreground) window belongs to this process.
  virtual bool activeWindowIsOurs() = 0;
};

}  // namespace ov
