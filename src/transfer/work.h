#pragma once
// Bounded work for one session's file requests: a few run at once, a bounded number wait, the
// rest are refused at once so the caller can answer them; and file-system lookups that give up
// after a time limit, so a dead network mount never holds a request.

#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sync.h"

namespace ov::transfer {

// Runs jobs on at most `workers` threads, started when work arrives and ended when none is left;
// at most `waiting` jobs queue behind them. Safe to call from any thread.
class WorkLane {
 public:
  WorkLane(std::string name, size_t workers, size_t waiting);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues `job`; false (and `job` dropped unrun) when the queue is full or the lane closed.
  bool submit(std::function<void()> job);
  // Refuses new jobs and drops the waiting ones; jobs already running finish on their own.
  void close();
  // Jobs running or waiting, for tests and diagnostics.
  size_t pending() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  // Workers hold the state, not the lane: the lane's owner may be gone when a job ends.
  std::shared_ptr<State> state_;
};

// Runs `lookup` on a helper thread and waits for it at most `limit`. False when it did not end in
// time, or at once when a lookup of the same `key` is still stuck or too many lookups are stuck
// in the kernel: then only the helper waits, and stuck helpers never pile up. `lookup` must keep
// what it fills alive by itself (a shared pointer), since it may end after this returns. When
// given, `wanted` is asked every `slice` of the wait; once it says no, the wait gives up too.
bool answersWithin(const std::string& key, Duration limit, std::function<void()> lookup,
                   const std::function<bool()>& wanted = nullptr,
                   Duration slice = std::chrono::milliseconds(100));

// What a timed lookup of a path found: stat of the path (links followed), or the errno.
struct Looked {
  int error = 0;
  struct stat st {};
  std::string resolved;  // the path with every link resolved (only when asked for)
};

// stat (and, when `resolve`, realpath then lstat of the real path) of `path` within `limit`;
// nothing when the file system did not answer in time.
std::optional<Looked> lookWithin(const std::string& path, Duration limit, bool resolve);

}  // namespace ov::transfer
