#pragma once
// Input injection into an X11 session through XTest, on a server connection of its own.
//
// Pointer positions are root-window pixels. Windows virtual-key codes become keysyms and then
// keycodes of the keymap as it is at the moment of the key press. A keysym that no key carries,
// and a typed character that no key types without modifiers (or any character while a modifier
// is held), goes through a spare keycode (one without symbols) that is remapped for the
// keystroke and given back afterwards. No X11 header is needed to use it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/input_injector.h"

namespace ov {

// The keysym for a Windows virtual-key code on a US layout; 0 when the code has none. The
// extended flag tells right Ctrl and Alt (VK_CONTROL, VK_MENU), keypad Enter (VK_RETURN) and
// the navigation block (VK_PRIOR…VK_DOWN, VK_INSERT, VK_DELETE) from their keypad twins.
std::uint32_t keysymForVirtualKey(std::uint16_t vk, bool extended);

// The keysym that types one character: Return for CR and LF, Tab, BackSpace, the Latin-1
// keysym below U+0100 and the Unicode keysym (0x01000000 + code point) above; 0 for other
// control characters and values that are not characters.
std::uint32_t keysymForCodePoint(char32_t codePoint);

class X11InputInjector : public InputInjector {
 public:
  // Connects to `display` ("" for $DISPLAY) and checks for XTest.
  static Result<std::unique_ptr<X11InputInjector>> open(const std::string& display = "");
  // Close, then waits for a text still being typed on another thread to notice.
  ~X11InputInjector() override;

  // Releases the keys and buttons it holds down, gives every borrowed keycode back (also those
  // of a text being typed now, which stops at its next character) and injects nothing more.
  // It waits at most for one keystroke in progress, never for the rest of a text.
  void Close();

  void moveTo(const Monitor& display, PixelPoint at) override;
  void button(MouseButton button, bool down) override;
  void wheelVertical(int notches) override;
  void wheelHorizontal(int notches) override;
  void key(std::uint16_t virtualKey, bool down, bool extended) override;
  void typeText(std::u32string_view codePoints) override;
  void stopTyping() override;
  std::optional<PixelPoint> pointerPosition() override;

 private:
  struct Conn;
  explicit X11InputInjector(std::unique_ptr<Conn> conn);

  // Guards conn_: the connection, the held keys and the borrowed keycodes. Taken for each
  // keystroke and state change, never across the pauses between a text's keystrokes.
  std::mutex mu_;
  std::condition_variable typingDone_;  // with mu_: the last text being typed has finished
  std::unique_ptr<Conn> conn_;
};

}  // namespace ov
