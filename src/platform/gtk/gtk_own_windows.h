#pragma once
// Which windows are this program's, told by the program's own GTK windows, for desktops that
// show a program nothing of other programs' windows (Wayland). Positions cannot be compared
// there, so the window under any pixel counts as ours while the pointer is inside one of our
// windows (between a window's enter and leave), and pointer moves pass so that the pointer can
// leave; ours is the active window while any of our windows is active. The state is kept on the GTK
// thread from the windows' events and read from any thread.

#include <memory>

#include "platform/own_windows.h"

namespace ov {

class GtkOwnWindows : public OwnWindows {
 public:
  // Follows every window of the program from the moment GTK runs on the main loop of the
  // default context; until then, and when GTK never runs, nothing is ours.
  static std::shared_ptr<GtkOwnWindows> create();

  // True while the pointer is inside one of our windows, wherever `at` is.
  bool windowAtIsOurs(PixelPoint at) override;
  // Always false: a move is never held back, so that the pointer can be moved off our windows
  // (only where it is tells whether it is over them).
  bool moveTargetIsOurs(PixelPoint at) override;
  bool activeWindowIsOurs() override;
  bool followsPointer() const override { return true; }
  // Waits until the pointer is inside one of our windows, at most a short while: a move
  // reaches our windows through the compositor and the display server.
  void awaitPointer() override;

  struct State;

 private:
  explicit GtkOwnWindows(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::shared_ptr<State> state_;
};

}  // namespace ov
