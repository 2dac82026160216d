#pragma once
// Which windows are this program's, told by the program's own GTK windows, for desktops that
// show a program nothing of other programs' windows (Wayland). Positions cannot be compared
// there, so the window under any pixel counts as ours while the pointer is inside one of our
// windows: between a window's enter and leave, as the window heard them. The display server is
// never asked where the pointer is (Xwayland keeps the last place the pointer had over an X
// window). Pointer moves pass so that the pointer can leave. Ours is the active window while
// any of our windows is active, until the technician's press elsewhere takes the focus. The
// state is kept on the GTK thread from the windows' events and read from any thread.

#include <cstdint>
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
  std::uint64_t pointerMark() override;
  // Waits until our windows heard the pointer come in or go since `mark`, at most a short
  // while: a move reaches our windows through the compositor and the display server.
  void awaitPointer(std::uint64_t mark) override;
  // Ours stops being the active window until one of ours hears the focus come in again.
  void pressedElsewhere() override;

  struct State;

 private:
  explicit GtkOwnWindows(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::shared_ptr<State> state_;
};

}  // namespace ov
