#pragma once
// Stop signals, bounded queues, one-shot signals, tickers and detached tasks: the small
// concurrency pieces the long-running tasks share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ov {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

// Sleeps for `d` unless `stop` is requested first. Returns false when stopped.
bool sleepFor(std::stop_token stop, Duration d);

// A signal that is raised once and stays raised (like a closed channel).
class Signal {
 public:
  // Raises the signal; true only for the call that raised it.
  bool raise();
  bool raised() const;
  void wait() const;
  // True when raised within `d`.
  bool waitFor(Duration d) const;
  // True when raised; false when `stop` was requested or `d` passed first.
  bool waitFor(std::stop_token stop, Duration d) const;

 private:
  mutable std::mutex mu_;  // guards raised_
  mutable std::condition_variable_any cv_;
  bool raised_ = false;
};

// A wake-up call for one waiting thread: `raise` ends the wait in progress, or else the next
// one; each wait that ends by it takes it.
class Wakeup {
 public:
  void raise();
  // Waits until raised or until `d` has passed; true when raised.
  bool waitFor(Duration d);
  // True (and taken) when raised, without waiting.
  bool take();

 private:
  std::mutex mu_;  // guards raised_
  std::condition_variable cv_;
  bool raised_ = false;
};

// A first-in first-out queue with a fixed capacity. `push` waits while the queue is full;
// after `close` pushes fail and pops drain what is left, then return nothing.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false when the queue was closed or `stop` was requested.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Adds without waiting; false when full or closed.
  bool tryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Waits for an item; nothing when closed and empty, or when `stop` was requested.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return takeLocked();
  }

  // Like pop, but gives up after `d`.
  std::optional<T> popFor(Duration d, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, d, [&] { return closed_ || !items_.empty(); }))
      return std::nullopt;
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Ticks at a fixed period; ticks missed while the caller was busy are dropped.
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}
  // Waits for the next tick; false when `stop` was requested.
  bool wait(std::stop_token stop);

 private:
  Duration period_;
  Clock::time_point next_;
};

// Lets calls through until it is shut. Shutting waits for the calls in flight on other threads,
// so that once shut() has returned no call runs any more. A call in flight on the shutting
// thread itself (an object closed from inside its owner's callback) cannot be waited for.
class CallGate {
 public:
  // Runs `fn` unless the gate is shut; false when it is.
  template <class Fn>
  bool run(Fn&& fn) {
    if (!enter()) return false;
    struct Leave {
      CallGate& gate;
      ~Leave() { gate.leave(); }
    } leave{*this};
    fn();
    return true;
  }
  void shut();
  bool isShut() const;
  // Whether the calling thread is inside a call through this gate.
  bool inCall() const;

 private:
  bool enter();
  void leave();

  mutable std::mutex mu_;  // guards shut_ and calls_
  std::condition_variable cv_;
  bool shut_ = false;
  std::vector<std::thread::id> calls_;  // one entry per call in flight
};

// Runs `fn` on a new detached thread. An exception that escapes it is logged, never fatal.
void spawnDetached(std::string name, std::function<void()> fn);

// Wall clock and monotonic clock behind one object, so tests can move time.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const { return Clock::now(); }
  virtual std::chrono::system_clock::time_point wallNow() const {
    return std::chrono::system_clock::now();
  }
};

// The process's real clocks.
const TimeSource& systemTime();

// The threads a controller starts for its slow steps. A finished one is joined at the next
// start, so none is left mapped after it ended; stopAll stops and joins every one, also those a
// task starts while the others end. A failure inside a task is logged as "<what> failed".
class TaskSet {
 public:
  explicit TaskSet(std::string what) : what_(std::move(what)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { stopAll(); }

  void spawn(std::function<void(std::stop_token)> fn);
  void stopAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  const std::string what_;
  std::mutex mu_;  // guards tasks_
  std::vector<Task> tasks_;
};

}  // namespace ov
