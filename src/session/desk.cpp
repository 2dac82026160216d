/*
 * Counts attended sessions from before they are made until their last owner lets go, first by a
 * start counter and then by weak references.
 */
#include "session/desk.h"

namespace ov {

void Desk::setYield(std::function<void()> yield) {
  std::lock_guard lock(mu_);
  yield_ = std::move(yield);
}

void Desk::attendedStarting() {
  std::function<void()> yield;
  {
    std::lock_guard lock(mu_);
    ++starting_;
    yield = yield_;
  }
  // Called outside the lock, so the callback may itself ask attendedRunning without deadlock.
  if (yield) yield();
}

void Desk::attendedStarted(std::weak_ptr<const void> session) {
  std::lock_guard lock(mu_);
  if (starting_ > 0) --starting_;
  if (!session.expired()) attended_.push_back(std::move(session));
}

bool Desk::attendedRunning() {
  std::lock_guard lock(mu_);
  std::erase_if(attended_, [](const auto& weak) { return weak.expired(); });
  return starting_ > 0 || !attended_.empty();
}

}  // namespace ov
