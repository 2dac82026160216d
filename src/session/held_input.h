#pragma once
// Every input injected on the technician's behalf during one session passes here, so that the
// keys and buttons held down are known and none stays pressed when the session ends or when the
// technician's typing would reach the program's own window.
//
// One lock covers recording and injecting: the desktop sees events in the order they were
// recorded (a release never overtakes its press), and End — the release made when the session
// ends — is the last thing injected: every later call is a no-op.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/input_injector.h"

namespace ov {

class HeldInput {
 public:
  explicit HeldInput(InputInjector& injector) : injector_(injector) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // Records and injects one key event. Codes 0 and 255 and above do nothing.
  void Key(std::uint16_t vk, bool down, bool extended);
  // Presses or releases a button, after moving the pointer to `at` on `display` when a point is
  // given.
  void Button(MouseButton button, bool down, std::optional<PixelPoint> at = std::nullopt,
              const Monitor& display = {});
  // Moves the pointer to `at` on `display`.
  void Move(PixelPoint at, const Monitor& display = {});
  void Wheel(int verticalNotches, int horizontalNotches);
  void Text(std::u32string_view codePoints);

  // Releases every key (with the extended flag of its last press) and button recorded as down
  // and forgets them. Safe from any thread, also while another thread injects.
  void ReleaseAll();
  // ReleaseAll, then refuses everything: once it returns, nothing more is injected.
  void End();
  bool ended() const;

  // The keys and buttons recorded as down.
  std::set<std::uint16_t> down() const;
  std::set<MouseButton> buttons() const;
  // Whether `vk` was last pressed as an extended key; nothing when it was never pressed.
  std::optional<bool> ext(std::uint16_t vk) const;

 private:
  void releaseLocked();

  InputInjector& injector_;
  // Held while a change is recorded and injected; guards ended_ as well.
  mutable std::mutex sendMu_;
  bool ended_ = false;
  mutable std::mutex mu_;  // guards down_, buttons_ and ext_ (read by the accessors)
  std::set<std::uint16_t> down_;
  std::set<MouseButton> buttons_;
  // Made on the first press; entries are overwritten on each press and never removed.
  std::optional<std::map<std::uint16_t, bool>> ext_;
};

}  // namespace ov
