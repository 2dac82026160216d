#include "session/held_input.h"

#include <utility>
#include <vector>

namespace ov {

void HeldInput::Key(std::uint16_t vk, bool down, bool extended) {
  if (vk == 0 || vk >= 255) return;
  std::lock_guard send(sendMu_);
  // Tested under sendMu_, which End holds while it releases: a press that waited for End is
  // dropped here instead of staying down.
  if (ended_) return;
  {
    std::lock_guard lock(mu_);
    if (down) {
      down_.insert(vk);
      if (!ext_) ext_.emplace();
      (*ext_)[vk] = extended;
    } else {
      down_.erase(vk);
    }
  }
  // Injected even when the set did not change, so repeated presses of a held key and releases of
  // an unrecorded one both go through.
  injector_.key(vk, down, extended);
}

void HeldInput::Button(MouseButton button, bool down, std::optional<PixelPoint> at,
                       const Monitor& display) {
  std::lock_guard send(sendMu_);
  if (ended_) return;
  {
    std::lock_guard lock(mu_);
    if (down) {
      buttons_.insert(button);
    } else {
      buttons_.erase(button);
    }
  }
  if (at) injector_.moveTo(display, *at);
  injector_.button(button, down);
}

void HeldInput::Move(PixelPoint at, const Monitor& display) {
  std::lock_guard send(sendMu_);
  if (!ended_) injector_.moveTo(display, at);
}

void HeldInput::Wheel(int verticalNotches, int horizontalNotches) {
  std::lock_guard send(sendMu_);
  if (ended_) return;
  if (verticalNotches != 0) injector_.wheelVertical(verticalNotches);
  if (horizontalNotches != 0) injector_.wheelHorizontal(horizontalNotches);
}

void HeldInput::Text(std::u32string_view codePoints) {
  std::lock_guard send(sendMu_);
  if (!ended_) injector_.typeText(codePoints);
}

void HeldInput::ReleaseAll() {
  std::lock_guard send(sendMu_);
  releaseLocked();
}

void HeldInput::End() {
  // A long text being typed holds sendMu_; cut short, it lets go after its next character.
  injector_.stopTyping();
  std::lock_guard send(sendMu_);
  if (ended_) return;
  releaseLocked();
  ended_ = true;
}

bool HeldInput::ended() const {
  std::lock_guard send(sendMu_);
  return ended_;
}

// The caller holds sendMu_, so no new press can slip in between emptying the record and injecting
// the releases.
void HeldInput::releaseLocked() {
  std::vector<std::pair<std::uint16_t, bool>> keys;
  std::set<MouseButton> buttons;
  {
    std::lock_guard lock(mu_);
    // The exchange empties the set as it is read, so a second ReleaseAll has nothing to release
    // again.
    for (std::uint16_t vk : std::exchange(down_, {})) {
      bool extended = false;
      if (ext_) {
        auto it = ext_->find(vk);
        extended = it != ext_->end() && it->second;
      }
      keys.emplace_back(vk, extended);
    }
    buttons = std::exchange(buttons_, {});
  }
  // Buttons first: a drag ends before the modifiers that shaped it are let go.
  for (MouseButton b : buttons)
    injector_.button(b, false);
  for (const auto& [vk, extended] : keys)
    injector_.key(vk, false, extended);
}

std::set<std::uint16_t> HeldInput::down() const {
  std::lock_guard lock(mu_);
  return down_;
}

std::set<MouseButton> HeldInput::buttons() const {
  std::lock_guard lock(mu_);
  return buttons_;
}

std::optional<bool> HeldInput::ext(std::uint16_t vk) const {
  std::lock_guard lock(mu_);
  if (!ext_) return std::nullopt;
  auto it = ext_->find(vk);
  if (it == ext_->end()) return std::nullopt;
  return it->second;
}

}  // namespace ov
