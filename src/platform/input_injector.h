#pragma once
// Input that acts on the desktop as if it came from local devices. Which windows are out of the
// technician's reach is told by OwnWindows (platform/own_windows.h).
//
// Positions are pixels of the whole desktop (the root window on X11). Keys are Windows
// virtual-key codes as the viewer sends them, with the flag that tells the extended keys apart
// (right Ctrl and Alt, the navigation block beside the keypad, keypad Enter). Every injection is
// best effort: a call that the desktop refuses does nothing and reports nothing.
//
// Implementations are safe to call from any thread; calls are injected in the order they are
// made.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/desktop.h"

namespace ov {

enum class MouseButton { kLeft, kRight, kMiddle };

struct PixelPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to a desktop pixel on `display` (one of the desktop's monitors, which
  // backends whose displays have coordinate spaces of their own go by).
  virtual void moveTo(const Monitor& display, PixelPoint at) = 0;
  // Presses or releases a button where the pointer is.
  virtual void button(MouseButton button, bool down) = 0;
  // Turns the wheel where the pointer is, one click per notch. Positive vertical notches turn it
  // away from the user (scroll up), positive horizontal notches to the right.
  virtual void wheelVertical(int notches) = 0;
  virtual void wheelHorizontal(int notches) = 0;
  // Presses or releases a key given by its Windows virtual-key code. A release goes to the same
  // physical key that the matching press used, also when the layout changed in between.
  virtual void key(std::uint16_t virtualKey, bool down, bool extended) = 0;
  // Types each code point as one key press and release, whatever the keyboard layout.
  virtual void typeText(std::u32string_view codePoints) = 0;
  // Cuts short the texts being typed now, at their next character (the session is ending);
  // later texts are typed in full. A backend whose typing cannot be cut does nothing.
  virtual void stopTyping() {}

  // The pointer's real position; nothing when it cannot be read.
  virtual std::optional<PixelPoint> pointerPosition() = 0;
};

}  // namespace ov
