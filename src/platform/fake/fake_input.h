#pragma once
// An in-memory input injector for tests, which records every injected event as one line of
// text, and own windows that answer from rectangles and flags the test sets.
//
// Recorded lines:
//   "move X Y", "button left|right|middle down|up", "wheel vertical N", "wheel horizontal N",
//   "key 0xVK down|up[ ext]", "text <UTF-8>"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.h"
#include "platform/own_windows.h"

namespace ov {

class FakeInputInjector : public InputInjector {
 public:
  FakeInputInjector() = default;

  // InputInjector
  void moveTo(const Monitor& display, PixelPoint at) override;
  void button(MouseButton button, bool down) override;
  void wheelVertical(int notches) override;
  void wheelHorizontal(int notches) override;
  void key(std::uint16_t virtualKey, bool down, bool extended) override;
  void typeText(std::u32string_view codePoints) override;
  std::optional<PixelPoint> pointerPosition() override;

  // The position pointerPosition reports; moveTo changes it. Nothing makes it unreadable.
  void setPointer(std::optional<PixelPoint> at);

  // The events recorded so far, and a way to start over.
  std::vector<std::string> events() const;
  void clear();
  // The display the last move named.
  Monitor lastMoveDisplay() const;

 private:
  void record(std::string line);

  mutable std::mutex mu_;  // guards every field below
  std::vector<std::string> events_;
  std::optional<PixelPoint> pointer_ = PixelPoint{};
  Monitor lastMoveDisplay_;
};

class FakeOwnWindows : public OwnWindows {
 public:
  bool windowAtIsOurs(PixelPoint at) override;
  bool moveTargetIsOurs(PixelPoint at) override;
  bool activeWindowIsOurs() override;

  // Pixels inside this rectangle (half-open) belong to one of our windows.
  void addOwnWindow(int left, int top, int width, int height);
  void setActiveIsOurs(bool ours);
  // The answer for moves, as a kept answer that lags behind may give; nothing: the true one.
  void setMoveAnswer(std::optional<bool> ours);
  // How often the exact window questions were asked, and the one for moves.
  int windowQueries() const;
  int moveQueries() const;

 private:
  struct Rect {
    int left, top, width, height;
  };
  bool inside(PixelPoint at) const;  // needs mu_

  mutable std::mutex mu_;  // guards every field below
  std::vector<Rect> own_;
  bool activeOurs_ = false;
  std::optional<bool> moveAnswer_;
  int queries_ = 0;
  int moveQueries_ = 0;
};

}  // namespace ov
