/*
 * Records which keys are down and injects each change, taking sendMu_ before mu_; the accessors
 * need mu_ alone. ReleaseAll does not end anything: a key pressed afterwards is recorded and
 * injected as before.
 */
#include "session/key_tracker.h"

#include <utility>
#include <vector>

namespace ov {

void KeyTracker::Key(std::uint16_t vk, bool down, bool extended) {
  if (vk == 0 || vk >= 255) return;
  std::lock_guard send(sendMu_);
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
  injector_.key(vk, down, extended);
}

void KeyTracker::ReleaseAll() {
  std::vector<std::pair<std::uint16_t, bool>> keys;
  std::lock_guard send(sendMu_);
  {
    std::lock_guard lock(mu_);
    // Taken and cleared in one step, so a second ReleaseAll does not release the same keys again.
    std::set<std::uint16_t> taken = std::exchange(down_, {});
    for (std::uint16_t vk : taken) {
      bool extended = false;
      if (ext_) {
        auto it = ext_->find(vk);
        extended = it != ext_->end() && it->second;
      }
      keys.emplace_back(vk, extended);
    }
  }
  // mu_ is free again here, so readers need not wait, while sendMu_ still keeps a new press behind
  // these releases.
  for (const auto& [vk, extended] : keys)
    injector_.key(vk, false, extended);
}

std::set<std::uint16_t> KeyTracker::down() const {
  std::lock_guard lock(mu_);
  return down_;
}

std::optional<bool> KeyTracker::ext(std::uint16_t vk) const {
  std::lock_guard lock(mu_);
  if (!ext_) return std::nullopt;
  auto it = ext_->find(vk);
  if (it == ext_->end()) return std::nullopt;
  return it->second;
}

}  // namespace ov
