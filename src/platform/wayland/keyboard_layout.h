#pragma once
// The keysyms the compositor's keyboard layout can type. The compositor types a keysym sent
// through the portal only when a key of its current layout carries exactly that keysym (at the
// plain, shifted or AltGr level) and silently drops it otherwise; its layout is the one every
// Wayland client is sent, so it is read the same way, over a short connection of its own.
// No Wayland or XKB header is needed to use it.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace ov {

class KeyboardLayout {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY, reads the keyboard's layout and
  // disconnects, waiting at most `limit` in all. Errors: no compositor, no keyboard, no
  // answer within the limit, a layout that does not compile.
  static Result<KeyboardLayout> read(std::chrono::milliseconds limit);
  // The layout from its XKB text, as the compositor sends it.
  static Result<KeyboardLayout> fromKeymapText(std::string_view text);

  // The keysym to send for a code point: the one portalKeysymFor gives when the layout has it,
  // else the layout's named keysym for the character (EuroSign rather than U+20AC); 0 when the
  // layout has neither.
  std::uint32_t keysymFor(char32_t codePoint) const;
  bool has(std::uint32_t keysym) const { return keysyms_.count(keysym) > 0; }

 private:
  // Every keysym of the first layout group at the levels the compositor presses for (plain,
  // Shift, AltGr).
  std::unordered_set<std::uint32_t> keysyms_;
};

}  // namespace ov
