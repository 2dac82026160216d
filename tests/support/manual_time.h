#pragma once
// A clock that moves only when a test tells it to; its wall clock keeps the same distance to the
// monotonic one, so timers and timestamps move together.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/sync.h"

namespace ov::testing {

class ManualTime final : public TimeSource {
 public:
  Clock::time_point now() const override {
    return base_ + std::chrono::nanoseconds(offsetNs_.load());
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(offsetNs_.load()));
  }
  void advance(Duration d) {
    offsetNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  const Clock::time_point base_ = Clock::now();
  const std::chrono::system_clock::time_point wallBase_ = std::chrono::system_clock::now();
  std::atomic<std::int64_t> offsetNs_{0};
};

}  // namespace ov::testing
