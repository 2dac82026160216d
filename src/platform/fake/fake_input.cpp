/*
 * Turns injected input into lines of text in call order, and answers questions about window
 * ownership from what the test set. The injector also remembers the last pointer position and
 * target display, and sends nothing to a real desktop. The two classes share no state, and each
 * guards its own with a mutex.
 */
#include "platform/fake/fake_input.h"

#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace ov {

void FakeInputInjector::record(std::string line) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(line));
}

void FakeInputInjector::moveTo(const Monitor& display, PixelPoint at) {
  std::lock_guard lock(mu_);
  // Appended directly, since record() would lock mu_ a second time; the single lock also keeps
  // event, position and display in step.
  events_.push_back(format("move %d %d", at.x, at.y));
  pointer_ = at;
  lastMoveDisplay_ = display;
}

Monitor FakeInputInjector::lastMoveDisplay() const {
  std::lock_guard lock(mu_);
  return lastMoveDisplay_;
}

// A button other than left or right is recorded as middle.
void FakeInputInjector::button(MouseButton button, bool down) {
  const char* name = button == MouseButton::kLeft    ? "left"
                     : button == MouseButton::kRight ? "right"
                                                     : "middle";
  record(format("button %s %s", name, down ? "down" : "up"));
}

void FakeInputInjector::wheelVertical(int notches) {
  record(format("wheel vertical %d", notches));
}

void FakeInputInjector::wheelHorizontal(int notches) {
  record(format("wheel horizontal %d", notches));
}

void FakeInputInjector::key(std::uint16_t virtualKey, bool down, bool extended) {
  record(format("key 0x%02x %s%s", virtualKey, down ? "down" : "up", extended ? " ext" : ""));
}

// One call gives one line, whatever its length; empty input gives "text " with nothing after it.
void FakeInputInjector::typeText(std::u32string_view codePoints) {
  std::string text;
  for (char32_t c : codePoints)
    text += utf8Encode(c);
  record("text " + text);
}

std::optional<PixelPoint> FakeInputInjector::pointerPosition() {
  std::lock_guard lock(mu_);
  return pointer_;
}

bool FakeOwnWindows::windowAtIsOurs(PixelPoint at) {
  std::lock_guard lock(mu_);
  ++queries_;
  return inside(at);
}

bool FakeOwnWindows::moveTargetIsOurs(PixelPoint at) {
  std::lock_guard lock(mu_);
  ++moveQueries_;
  // A set answer wins over the rectangles even when it is false, since the test is whether the
  // optional holds a value.
  return moveAnswer_ ? *moveAnswer_ : inside(at);
}

bool FakeOwnWindows::inside(PixelPoint at) const {
  for (const Rect& r : own_) {
    // A window at left 10 with width 5 covers x from 10 to 14; 15 is outside, and a width or
    // height of zero covers nothing.
    if (at.x >= r.left && at.x < r.left + r.width && at.y >= r.top && at.y < r.top + r.height)
      return true;
  }
  return false;
}

bool FakeOwnWindows::activeWindowIsOurs() {
  std::lock_guard lock(mu_);
  ++queries_;
  return activeOurs_;
}

void FakeOwnWindows::addOwnWindow(int left, int top, int width, int height) {
  std::lock_guard lock(mu_);
  own_.push_back({left, top, width, height});
}

void FakeOwnWindows::setActiveIsOurs(bool ours) {
  std::lock_guard lock(mu_);
  activeOurs_ = ours;
}

void FakeInputInjector::setPointer(std::optional<PixelPoint> at) {
  std::lock_guard lock(mu_);
  pointer_ = at;
}

std::vector<std::string> FakeInputInjector::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Drops only the events; the pointer position and the last move's display stay.
void FakeInputInjector::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

void FakeOwnWindows::setMoveAnswer(std::optional<bool> ours) {
  std::lock_guard lock(mu_);
  moveAnswer_ = ours;
}

int FakeOwnWindows::moveQueries() const {
  std::lock_guard lock(mu_);
  return moveQueries_;
}

int FakeOwnWindows::windowQueries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

}  // namespace ov
