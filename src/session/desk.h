#pragma once
// One technician on the desktop at a time, across both modes. An unattended technician is
// refused while an attended session lives; approving an attended request ends a running
// unattended session first, because the person at the desk chose. Two technicians would
// otherwise drive one pointer and read each other's clipboard.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ov {

class Desk {
 public:
  // How to end the unattended session, if one runs; set once the unattended side exists.
  void setYield(std::function<void()> yield);
  // An attended session is about to start: it counts as running from now on, and the
  // unattended one ends.
  void attendedStarting();
  // The start is over: `session` (none when it failed) counts for as long as it lives.
  void attendedStarted(std::weak_ptr<const void> session);
  // Whether an attended session lives now.
  bool attendedRunning();

  // Wraps an attended session factory: each session made yields the desk first and is counted
  // while it lives.
  template <class Make>
  auto attendedSessions(Make make) {
    return [this, make = std::move(make)](auto args) {
      attendedStarting();
      auto session = make(std::move(args));
      attendedStarted(session);
      return session;
    };
  }

 private:
  std::mutex mu_;  // guards yield_, starting_ and attended_
  std::function<void()> yield_;
  int starting_ = 0;
  std::vector<std::weak_ptr<const void>> attended_;
};

}  // namespace ov
