#pragma once
// Input on a Wayland desktop through the remote-desktop session's calls (mutter's or the
// portal's): pointer moves to the
// display's stream, buttons and keys as Linux input codes (the keys are physical positions, so
// a release always reaches the key its press went to), text as keysyms (the compositor picks the
// key and level; a character its layout lacks does not arrive, so the layout is read once per
// portal session (again when it lacks a character and was read a while ago) and each such
// character is logged once per session instead of being sent).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/input_injector.h"
#include "platform/wayland/keyboard_layout.h"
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

  // The pointer's position as the stream metadata tells it, else the last position it was moved
  // to.
  std::optional<PixelPoint> pointerPosition() override;

 private:
  // The layout of the compositor for `session`, read on its first use and, when `again`, anew
  // if the last reading is a few seconds old; null when unreadable.
  std::shared_ptr<const KeyboardLayout> layoutFor(const std::shared_ptr<DesktopSession>& session,
                                                  bool again);

  WaylandDesktop& desktop_;
  // Guards last_, movedAt_, layoutSession_, layout_, layoutReadAt_, untypable_ and the order of
  // calls.
  std::mutex mu_;
  std::optional<PixelPoint> last_;
  std::chrono::steady_clock::time_point movedAt_;
  std::weak_ptr<DesktopSession> layoutSession_;
  std::shared_ptr<const KeyboardLayout> layout_;
  std::chrono::steady_clock::time_point layoutReadAt_;
  std::unordered_set<char32_t> untypable_;  // logged in this session
};

}  // namespace ov
