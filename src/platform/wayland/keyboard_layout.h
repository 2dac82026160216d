#pragma once
// The keysyms the compositor's keyboard layout can type. The compositor types a keysym sent
// through the portal only when a key of its current layout carries exactly that keysym (at the
// plain, shifted or AltGr level) and silently drops it otherwise; its layout is the one every
// Wayland client is sent, so it is read the same way, over a short connection of its own.
// No Wayland or XKB header is needed to use it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"

namespace ov {

// The key that types a keysym, as an evdev code, and the level keys held around it.
struct KeyStroke {
  std::uint16_t key = 0;
  bool shift = false;
  bool altGr = false;
};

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
  // The key and levels that type `keysym` (the lowest level, then the lowest key, first);
  // nothing when no key types it or its level's modifier key is missing from the layout.
  std::optional<KeyStroke> strokeFor(std::uint32_t keysym) const;
  // The keys that hold Shift and AltGr (evdev codes), 0 when the layout has none.
  std::uint16_t shiftKey() const { return shiftKey_; }
  std::uint16_t altGrKey() const { return altGrKey_; }

 private:
  // Every keysym of the first layout group at the levels the compositor presses for (plain,
  // Shift, AltGr).
  std::unordered_set<std::uint32_t> keysyms_;
  std::unordered_map<std::uint32_t, KeyStroke> strokes_;
  std::uint16_t shiftKey_ = 0;
  std::uint16_t altGrKey_ = 0;
};

}  // namespace ov
