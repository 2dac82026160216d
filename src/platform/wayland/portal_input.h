#pragma once
// Input on a Wayland desktop through the portal's remote-desktop calls: pointer moves to the
// display's stream, buttons and keys as Linux input codes (the keys are physical positions, so
// a release always reaches the key its press went to), text as keysyms (the compositor picks the
// key and level; a character the layout lacks does not arrive).
//
// The own-window questions cannot be answered here: a Wayland client cannot see other windows
// nor which one is active, so both answer false.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/input_injector.h"
#include "platform/wayland/wayland_desktop.h"

namespace ov {

// The Linux input code (linux/input-event-codes.h) of the key a Windows virtual-key code names
// on a US keyboard; nothing for keys without one.
std::optional<std::uint16_t> evdevForVirtualKey(std::uint16_t virtualKey, bool extended);

// The keysym that types a code point; 0 for control characters other than tab, line breaks
// and backspace.
std::uint32_t portalKeysymFor(char32_t codePoint);

class WaylandInputInjector : public InputInjector {
 public:
  // Acts on the session `desktop` opened; nothing happens while none is open.
  explicit WaylandInputInjector(WaylandDesktop& desktop) : desktop_(desktop) {}

  void moveTo(const Monitor& display, PixelPoint at) override;
  void button(MouseButton button, bool down) override;
  void wheelVertical(int notches) override;
  void wheelHorizontal(int notches) override;
  void key(std::uint16_t virtualKey, bool down, bool extended) override;
  void typeText(std::u32string_view codePoints) override;

  // The last position the pointer was moved to.
  std::optional<PixelPoint> pointerPosition() override;
  bool windowAtIsOurs(PixelPoint at) override;
  bool activeWindowIsOurs() override;

 private:
  WaylandDesktop& desktop_;
  std::mutex mu_;  // guards last_ and the order of calls
  std::optional<PixelPoint> last_;
};

}  // namespace ov
