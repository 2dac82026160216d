#pragma once
// The questions that keep the program's own windows out of the technician's reach: whether the
// window under a desktop pixel is one of ours, and whether ours is the active one.
//
// Implementations are safe to call from any thread.

#include <cstdint>

#include "platform/input_injector.h"

namespace ov {

class OwnWindows {
 public:
  virtual ~OwnWindows() = default;

  // True when the application window under a desktop pixel belongs to this process. Where the
  // desktop does not tell positions, true while the pointer is inside one of our windows.
  virtual bool windowAtIsOurs(PixelPoint at) = 0;
  // The same question for a pointer move, answered from what is already known, without waiting
  // on the desktop: it may lag a moment behind, which at worst holds back a move or lets one
  // through. Presses, the wheel and keys ask the questions above.
  virtual bool moveTargetIsOurs(PixelPoint at) { return windowAtIsOurs(at); }
  // True when the active (foreground) window belongs to this process.
  virtual bool activeWindowIsOurs() = 0;

  // True when the answers follow where the pointer is rather than the position asked about; a
  // press away from where the pointer is then moves the pointer there first: pointerMark before
  // the move, awaitPointer with it after, and then the questions.
  virtual bool followsPointer() const { return false; }
  virtual std::uint64_t pointerMark() { return 0; }
  // Returns once the answer has had a moment to follow the pointer's move made since `mark`: our
  // windows heard the pointer come in or go, or a short while passed (a move that crosses none
  // of them is not heard).
  virtual void awaitPointer(std::uint64_t mark) { (void)mark; }
  // The technician's press outside our windows was injected: the window under it takes the
  // focus, so ours is no longer the active one until one of ours takes it back. For desktops
  // whose own answer may lag behind the press, or never hear of it.
  virtual void pressedElsewhere() {}
};

}  // namespace ov
