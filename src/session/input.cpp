#include "session/input.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace ov {

// The first field that fails ends the decode with its error, and decodeRecord then drops the
// event, so a half-read record is not acted on.
Error fromJson(const json::Object& obj, InputMouseMove& out) {
  if (Error e = obj.get("NormalizedX", out.normalizedX)) return e;
  return obj.get("NormalizedY", out.normalizedY);
}

Error fromJson(const json::Object& obj, InputMouseButton& out) {
  if (Error e = obj.get("Button", out.button)) return e;
  if (Error e = obj.get("IsDown", out.isDown)) return e;
  if (Error e = obj.get("NormalizedX", out.normalizedX)) return e;
  return obj.get("NormalizedY", out.normalizedY);
}

Error fromJson(const json::Object& obj, InputMouseScroll& out) {
  if (Error e = obj.get("DeltaX", out.deltaX)) return e;
  if (Error e = obj.get("DeltaY", out.deltaY)) return e;
  if (Error e = obj.get("NormalizedX", out.normalizedX)) return e;
  return obj.get("NormalizedY", out.normalizedY);
}

Error fromJson(const json::Object& obj, InputKeyEvent& out) {
  if (Error e = obj.get("VirtualKey", out.virtualKey)) return e;
  if (Error e = obj.get("IsDown", out.isDown)) return e;
  return obj.get("IsExtended", out.isExtended);
}

Error fromJson(const json::Object& obj, InputText& out) {
  return obj.get("Text", out.text);
}

namespace {

template <class T>
std::optional<T> decodeRecord(std::string_view payload) {
  auto r = json::parse<T>(payload);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// One coordinate: origin + ⌊n × size⌋, at most origin + size − 1.
int pixelOf(int origin, int size, double n) {
  double offset = std::trunc(n * static_cast<double>(size));
  // On a display with left 1920 and width 1920, 0.5 gives offset 960 and pixel 2880. 1.0 gives
  // offset 1920, cut to 1919, so pixel 3839 and not the first column past the edge.
  int o = static_cast<int>(std::min(offset, static_cast<double>(size - 1)));
  return origin + o;
}

// Clamps while still 64 bits wide, so the narrowing cannot wrap: 5000000000 becomes 100.
int clampNotches(std::int64_t n) {
  return static_cast<int>(
      std::clamp<std::int64_t>(n, -static_cast<std::int64_t>(kMaxWheelNotches), kMaxWheelNotches));
}

// A code outside 0 to 2 makes mouseButton drop the event, even a release.
std::optional<MouseButton> buttonOf(std::int64_t code) {
  switch (code) {
    case 0:
      return MouseButton::kLeft;
    case 1:
      return MouseButton::kRight;
    case 2:
      return MouseButton::kMiddle;
    default:
      return std::nullopt;
  }
}

// A surrogate written as a three-byte sequence (ED A0..BF xx); 0 when `s` starts otherwise.
char32_t encodedSurrogate(std::string_view s) {
  if (s.size() < 3) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // ED also starts ordinary code points (ED 9F BF is U+D7FF), so the second byte must be at least
  // A0.
  if (b(0) != 0xED || b(1) < 0xA0 || b(1) > 0xBF || (b(2) & 0xC0) != 0x80) return 0;
  return 0xD000 | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

}  // namespace

std::optional<PixelPoint> pointOnDisplay(const Monitor& bounds, double nx, double ny) {
  // NaN makes each of the range comparisons false, so it needs a test of its own.
  if (std::isnan(nx) || std::isnan(ny) || nx < 0 || nx > 1 || ny < 0 || ny > 1) return std::nullopt;
  // With width 0, pixelOf would cut the offset to -1 and return a pixel left of the display.
  if (bounds.width < 1 || bounds.height < 1) return std::nullopt;
  return PixelPoint{pixelOf(bounds.left, bounds.width, nx), pixelOf(bounds.top, bounds.height, ny)};
}

std::u32string textCodePoints(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    std::string_view rest = utf8.substr(i);
    if (char32_t hi = encodedSurrogate(rest)) {
      char32_t lo = encodedSurrogate(rest.substr(3));
      // ED A0 BD ED B8 80 gives hi D83D and lo DE00, joined as 10000 + (3D << 10) + 200 = 1F600.
      // When no surrogate follows, lo is 0 and hi counts as alone. Only its three bytes are then
      // skipped, so a pair starting right after it is still joined.
      if (hi < 0xDC00 && lo >= 0xDC00) {
        out.push_back(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
        i += 6;
      } else {
        out.push_back(0xFFFD);
        i += 3;
      }
      continue;
    }
    Utf8Decoded d = utf8DecodeOne(rest);
    out.push_back(d.valid ? d.codePoint : char32_t{0xFFFD});
    // The loop relies on a length of at least 1, also for an invalid byte.
    i += d.length;
  }
  return out;
}

InputDispatch::InputDispatch(InputInjector& injector, std::shared_ptr<OwnWindows> own,
                             ScreenService* screen, HeldInput& held, std::function<bool()> admitted)
    : injector_(injector),
      own_(std::move(own)),
      screen_(screen),
      held_(held),
      admitted_(std::move(admitted)) {}

void InputDispatch::handle(const Envelope& envelope) noexcept {
  try {
    // Asked anew for each envelope: once the answer turns false everything stops, releases and
    // display choice included.
    if (admitted_ && !admitted_()) return;
    dispatch(envelope);
  } catch (const std::exception& e) {
    logf("input: handling type %d failed: %s", envelope.type, e.what());
  } catch (...) {
    logf("input: handling type %d failed", envelope.type);
  }
}

void InputDispatch::dispatch(const Envelope& envelope) {
  switch (envelope.type) {
    case msg::kInputMouseMove:
      if (auto m = decodeRecord<InputMouseMove>(envelope.payload)) mouseMove(*m);
      break;
    case msg::kInputMouseButton:
      if (auto m = decodeRecord<InputMouseButton>(envelope.payload)) mouseButton(*m);
      break;
    case msg::kInputMouseScroll:
      if (auto m = decodeRecord<InputMouseScroll>(envelope.payload)) mouseScroll(*m);
      break;
    case msg::kInputKeyEvent:
      if (auto m = decodeRecord<InputKeyEvent>(envelope.payload)) keyEvent(*m);
      break;
    case msg::kInputText:
      if (auto m = decodeRecord<InputText>(envelope.payload)) textInput(*m);
      break;
    case msg::kMonitorSelect:
      if (auto index = decodeMonitorSelect(envelope.payload)) {
        // Loaded once into a local, so a setScreen(nullptr) from another thread cannot come
        // between the test and the call.
        if (ScreenService* screen = screen_.load()) screen->Select(*index);
      }
      break;
    case msg::kFrameAck:
      if (auto sequence = decodeFrameAck(envelope.payload)) {
        if (ScreenService* screen = screen_.load()) screen->Ack(*sequence);
      }
      break;
    default:
      break;
  }
}

bool InputDispatch::pointerAllowed(const Monitor& bounds, double nx, double ny) {
  std::optional<PixelPoint> at = pointOnDisplay(bounds, nx, ny);
  return at && !windowAtIsOurs(*at);
}

bool InputDispatch::scrollAllowed() {
  std::optional<PixelPoint> at = injector_.pointerPosition();
  if (!at) return false;
  if (windowAtIsOurs(*at)) return false;
  return !activeWindowIsOurs();
}

void InputDispatch::mouseMove(const InputMouseMove& m) {
  ScreenService* screen = screen_.load();
  if (!screen) return;
  // One copy of the bounds serves both the calculation and the move, so a display switch in
  // between cannot pair one display's pixel with another's bounds.
  Monitor bounds = screen->ActiveBounds();
  std::optional<PixelPoint> at = pointOnDisplay(bounds, m.normalizedX, m.normalizedY);
  // Moves come many a second and press nothing: the quick answer does for them.
  if (!at || (own_ && own_->moveTargetIsOurs(*at))) return;
  held_.Move(*at, bounds);
}

void InputDispatch::mouseButton(const InputMouseButton& m) {
  std::optional<MouseButton> button = buttonOf(m.button);
  if (!button) return;
  ScreenService* screen = screen_.load();
  if (screen) {
    Monitor bounds = screen->ActiveBounds();
    std::optional<PixelPoint> at = pointOnDisplay(bounds, m.normalizedX, m.normalizedY);
    if (m.isDown && at && own_ && own_->followsPointer() && injector_.pointerPosition() != at) {
      // Where only the pointer's own place tells whether it is over our window, a press away
      // from where the desktop says the pointer is (the compositor's word on Wayland, never
      // the display server our windows are on) takes the pointer there first and lets the
      // answer catch up.
      const std::uint64_t mark = own_->pointerMark();
      if (!own_->moveTargetIsOurs(*at)) held_.Move(*at, bounds);
      own_->awaitPointer(mark);
    }
    if (pointerAllowed(bounds, m.normalizedX, m.normalizedY)) {
      // The button event carries its position: the pointer goes there first.
      held_.Button(*button, m.isDown, at, bounds);
      // A press outside our windows gives the focus to the window under it, also when ours had
      // it: the technician can always take the focus from our windows.
      if (m.isDown && own_) own_->pressedElsewhere();
      return;
    }
  }
  // A release is never withheld, so that no button stays pressed. It happens where the pointer
  // is: a move to the refused position would itself be refused.
  if (!m.isDown) held_.Button(*button, false);
}

void InputDispatch::mouseScroll(const InputMouseScroll& m) {
  if (m.deltaX == 0 && m.deltaY == 0) return;
  if (!scrollAllowed()) return;
  // Wheel takes the vertical count first, hence deltaY before deltaX. A delta of -250 turns 100
  // notches back.
  held_.Wheel(clampNotches(m.deltaY), clampNotches(m.deltaX));
}

void InputDispatch::keyEvent(const InputKeyEvent& m) {
  // Only presses are checked: a key that went down before our window became active must still be
  // able to come up.
  if (m.isDown && activeWindowIsOurs()) {
    // The technician's keys must not reach our window; let go of everything held instead.
    held_.ReleaseAll();
    return;
  }
  // The mask keeps the low 16 bits: 65601 becomes 65, and -1 becomes 65535, which Key ignores.
  held_.Key(static_cast<std::uint16_t>(m.virtualKey & 0xFFFF), m.isDown, m.isExtended);
}

void InputDispatch::textInput(const InputText& m) {
  std::u32string text = textCodePoints(m.text);
  // The limit counts code points, not bytes: 256 characters of four bytes each pass, while 257
  // letters are dropped whole, not cut short.
  if (text.empty() || text.size() > kMaxInputTextCodePoints) return;
  if (activeWindowIsOurs()) return;
  held_.Text(text);
}

}  // namespace ov
