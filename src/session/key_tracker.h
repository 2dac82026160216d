#pragma once
// The keys held down on the technician's behalf during one session, so that none stays pressed
// when the session ends or when the technician's typing would reach the program's own window.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/input_injector.h"

namespace ov {

class KeyTracker {
 public:
  explicit KeyTracker(InputInjector& injector) : injector_(injector) {}
  KeyTracker(const KeyTracker&) = delete;
  KeyTracker& operator=(const KeyTracker&) = delete;

  // Records and injects one key event. Codes 0 and 255 and above do nothing.
  void Key(std::uint16_t vk, bool down, bool extended);
  // Releases every key recorded as down (with the extended flag of its last press) and forgets
  // them. Safe from any thread, also while another thread injects keys.
  void ReleaseAll();

  // The keys recorded as down.
  std::set<std::uint16_t> down() const;
  // Whether `vk` was last pressed as an extended key; nothing when it was never pressed.
  std::optional<bool> ext(std::uint16_t vk) const;

 private:
  InputInjector& injector_;
  // Held while a change is recorded and injected, so that the desktop sees presses and
  // releases in the order they were recorded (a release never overtakes its press).
  std::mutex sendMu_;
  mutable std::mutex mu_;  // guards down_ and ext_
  std::set<std::uint16_t> down_;
  // Made on the first press; entries are overwritten on each press and never removed.
  std::optional<std::map<std::uint16_t, bool>> ext_;
};

}  // namespace ov
