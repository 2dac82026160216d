#pragma once
// Whether the pointer is inside one of the program's windows, judged from what those windows
// hear themselves (the pointer coming in and going), never from the display server's own idea
// of the pointer: Xwayland keeps reporting the last place the pointer had over an X window long
// after it went on to a Wayland one.
//
// Not safe for concurrent use: its owner guards it.

#include <cstdint>
#include <map>

namespace ov {

class PointerCrossings {
 public:
  // How a crossing came about: the pointer moved, or a grab began or ended (the pointer stayed).
  enum class Mode { kNormal, kGrab, kUngrab };

  // A top-level window of ours heard the pointer come in. Any mode: after an ungrab, and at a
  // grab of ours, the pointer is where the event says.
  void entered(std::uintptr_t window, Mode) {
    windows_[window] = true;
    ++heard_;
  }
  // ... heard it go. Into a window inside it, the pointer is still in; a grab taking the pointer
  // from it leaves the pointer where it was.
  void left(std::uintptr_t window, Mode mode, bool intoInferior) {
    if (intoInferior || mode == Mode::kGrab) return;
    auto it = windows_.find(window);
    if (it != windows_.end()) it->second = false;
    ++heard_;
  }
  // The window was hidden or destroyed.
  void gone(std::uintptr_t window) {
    if (windows_.erase(window)) ++heard_;
  }

  // The pointer is inside one of our windows, as they heard it.
  bool inside() const {
    for (const auto& [id, in] : windows_)
      if (in) return true;
    return false;
  }
  // Counts the crossings heard, so that a wait can tell that the pointer's move was heard of.
  std::uint64_t heard() const { return heard_; }

 private:
  std::map<std::uintptr_t, bool> windows_;  // whether the pointer is inside each
  std::uint64_t heard_ = 0;
};

}  // namespace ov
