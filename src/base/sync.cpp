#include "base/sync.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"

namespace ov {

bool CallGate::enter() {
  std::lock_guard lock(mu_);
  if (shut_) return false;
  calls_.push_back(std::this_thread::get_id());
  return true;
}

void CallGate::leave() {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), std::this_thread::get_id());
    // Only one entry goes, so a thread that entered twice still counts as inside until its outer
    // call leaves.
    if (it != calls_.end()) calls_.erase(it);
  }
  cv_.notify_all();
}

void CallGate::shut() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  // Set before the wait, which releases the lock, so that new calls are refused while those in
  // flight drain.
  shut_ = true;
  cv_.wait(lock, [&] {
    return std::all_of(calls_.begin(), calls_.end(), [&](std::thread::id id) { return id == me; });
  });
}

bool CallGate::isShut() const {
  std::lock_guard lock(mu_);
  return shut_;
}

bool CallGate::inCall() const {
  std::lock_guard lock(mu_);
  return std::find(calls_.begin(), calls_.end(), std::this_thread::get_id()) != calls_.end();
}

bool sleepFor(std::stop_token stop, Duration d) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

bool Signal::raise() {
  std::lock_guard lock(mu_);
  if (raised_) return false;
  raised_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Signal::waitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return raised_; });
}

bool Signal::waitFor(std::stop_token stop, Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, d, [&] { return raised_; });
}

void Wakeup::raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool Wakeup::waitFor(Duration d) {
  std::unique_lock lock(mu_);
  const bool raised = cv_.wait_for(lock, d, [&] { return raised_; });
  // Cleared under the lock that read it, so a later raise is kept for the next wait. Several
  // raises before one wait count as one.
  raised_ = false;
  return raised;
}

bool Wakeup::take() {
  std::lock_guard lock(mu_);
  return std::exchange(raised_, false);
}

bool Ticker::wait(std::stop_token stop) {
  auto now = Clock::now();
  // With a period of 10 s, a tick due at 10 s and a call at 35 s, next_ moves to 40 s and the wait
  // lasts 5 s. The period must be positive, or this loop would not end.
  while (next_ <= now)
    next_ += period_;
  if (!sleepFor(stop, next_ - now)) return false;
  next_ += period_;
  return true;
}

void spawnDetached(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("task %s failed: %s", name, e.what());
    } catch (...) {
      logf("task %s failed", name);
    }
  }).detach();
}

const TimeSource& systemTime() {
  static const TimeSource clock;
  return clock;
}

void TaskSet::spawn(std::function<void(std::stop_token)> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](Task& t) { return t.finished->load(); });  // joins the finished ones
  tasks_.push_back(
      Task{std::jthread([fn = std::move(fn), finished, what = what_](std::stop_token stop) {
             try {
               fn(stop);
             } catch (const std::exception& e) {
               logf("%s failed: %s", what, e.what());
             } catch (...) {
               logf("%s failed", what);
             }
             finished->store(true);
           }),
           finished});
}

void TaskSet::stopAll() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks)
      t.thread.request_stop();
    tasks.clear();  // joins
  }
}

}  // namespace ov
