#pragma once
// The "input" channel's dispatch: pointer, wheel, key and text events from the technician's
// viewer become desktop input, and display choice and frame acknowledgements go on to the screen
// service. Pointer and wheel events aimed at a window of this process, and key presses and text
// while such a window is active, are not injected.
//
// The session plugs it in with one line:
//   options.input = [d = dispatch.get()](const Envelope& e) { d->handle(e); };

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input_injector.h"
#include "platform/own_windows.h"
#include "session/held_input.h"
#include "session/protocol.h"
#include "session/services.h"

namespace ov {

// The longest text (in code points) that one text message may type; longer ones are dropped.
inline constexpr std::size_t kMaxInputTextCodePoints = 256;
// Wheel notches beyond this in one message are not turned (one click is injected per notch).
inline constexpr int kMaxWheelNotches = 100;

// Payload records of the "input" channel (keys match without regard to letter case).
struct InputMouseMove {
  double normalizedX = 0;  // 0 left edge of the shown display, 1 right edge
  double normalizedY = 0;  // 0 top edge, 1 bottom edge
};
struct InputMouseButton {
  std::int64_t button = 0;  // 0 left, 1 right, 2 middle
  bool isDown = false;
  double normalizedX = 0;
  double normalizedY = 0;
};
struct InputMouseScroll {
  std::int64_t deltaX = 0;  // wheel notches, positive to the right
  std::int64_t deltaY = 0;  // wheel notches, positive away from the user
  double normalizedX = 0;   // read and ignored: the wheel acts where the pointer is
  double normalizedY = 0;
};
struct InputKeyEvent {
  std::int64_t virtualKey = 0;  // a Windows virtual-key code in the low 16 bits
  bool isDown = false;
  bool isExtended = false;
};
struct InputText {
  std::string text;
};
Error fromJson(const json::Object& obj, InputMouseMove& out);
Error fromJson(const json::Object& obj, InputMouseButton& out);
Error fromJson(const json::Object& obj, InputMouseScroll& out);
Error fromJson(const json::Object& obj, InputKeyEvent& out);
Error fromJson(const json::Object& obj, InputText& out);

// The desktop pixel of a normalised position on a display: left + ⌊nx × width⌋, top +
// ⌊ny × height⌋ (truncated toward zero), kept on the display's last column and row for 1.0.
// Nothing when a coordinate is not a number, below 0 or above 1, or the display is empty.
std::optional<PixelPoint> pointOnDisplay(const Monitor& bounds, double nx, double ny);

// The code points of a UTF-8 text. Each invalid byte becomes U+FFFD; a surrogate pair written as
// two three-byte sequences is joined back into one code point, a lone surrogate becomes U+FFFD.
std::u32string textCodePoints(std::string_view utf8);

class InputDispatch {
 public:
  // `screen` may be null (then pointer events other than button releases are dropped, and
  // display choice and acknowledgements ignored) and set later. An empty `admitted` admits all.
  // Everything injected goes through `held` (which injects into `injector`); `injector` itself
  // is only asked where the pointer is. `own` tells which windows are out of reach; without it
  // none is.
  InputDispatch(InputInjector& injector, std::shared_ptr<OwnWindows> own, ScreenService* screen,
                HeldInput& held, std::function<bool()> admitted = {});
  InputDispatch(const InputDispatch&) = delete;
  InputDispatch& operator=(const InputDispatch&) = delete;

  // Acts on one envelope of the "input" channel (codes 8, 9, 10, 11, 18, 21 and 48; any other
  // code and any payload that does not decode is ignored). Runs on the channel's reader; never
  // throws.
  void handle(const Envelope& envelope) noexcept;

  void setScreen(ScreenService* screen) { screen_.store(screen); }

  // A pointer event at (nx, ny) on `bounds` may be injected: the position is valid and the
  // application window under it is not ours.
  bool pointerAllowed(const Monitor& bounds, double nx, double ny);
  // The wheel may turn: the pointer's position can be read, and neither the window under it nor
  // the active window is ours.
  bool scrollAllowed();

 private:
  void dispatch(const Envelope& envelope);
  void mouseMove(const InputMouseMove& m);
  void mouseButton(const InputMouseButton& m);
  void mouseScroll(const InputMouseScroll& m);
  void keyEvent(const InputKeyEvent& m);
  void textInput(const InputText& m);

  bool windowAtIsOurs(PixelPoint at) { return own_ && own_->windowAtIsOurs(at); }
  bool activeWindowIsOurs() { return own_ && own_->activeWindowIsOurs(); }

  InputInjector& injector_;
  const std::shared_ptr<OwnWindows> own_;
  std::atomic<ScreenService*> screen_;
  HeldInput& held_;
  const std::function<bool()> admitted_;
};

}  // namespace ov
