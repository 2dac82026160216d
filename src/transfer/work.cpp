#include "transfer/work.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <set>

#include "base/log.h"

namespace ov::transfer {

struct WorkLane::State {
  std::string name;
  size_t workers = 0;
  size_t waiting = 0;
  std::mutex mu;  // guards queue, running, busy and closed
  std::deque<std::function<void()>> queue;
  size_t running = 0;  // worker threads alive
  size_t busy = 0;     // of those, the ones running a job
  bool closed = false;
};

WorkLane::WorkLane(std::string name, size_t workers, size_t waiting)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->workers = workers == 0 ? 1 : workers;
  state_->waiting = waiting;
}

WorkLane::~WorkLane() {
  close();
}

bool WorkLane::submit(std::function<void()> job) {
  bool startWorker = false;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (s.closed || s.busy + s.queue.size() >= s.workers + s.waiting) return false;
    s.queue.push_back(std::move(job));
    // A thread that is alive but not busy takes the next job itself.
    if (s.running - s.busy < s.queue.size() && s.running < s.workers) {
      s.running += 1;
      startWorker = true;
    }
  }
  if (!startWorker) return true;
  try {
    spawnDetached(state_->name, [state = state_] { work(state); });
  } catch (const std::exception& e) {
    // No thread to be had: the job waits for a running worker, or is refused when none runs.
    logf("%s: no worker started: %s", state_->name, e.what());
    std::lock_guard lock(state_->mu);
    state_->running -= 1;
    if (state_->running == 0 && !state_->queue.empty()) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

void WorkLane::work(const std::shared_ptr<State>& state) {
  bool ranOne = false;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(state->mu);
      if (ranOne) state->busy -= 1;
      if (state->queue.empty()) {
        state->running -= 1;
        return;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
      state->busy += 1;
    }
    // One failing job is logged; the worker goes on with the next.
    try {
      job();
    } catch (const std::exception& e) {
      logf("%s failed: %s", state->name, e.what());
    } catch (...) {
      logf("%s failed", state->name);
    }
    // What the job held (perhaps the lane's owner) goes outside the lock.
    job = nullptr;
    ranOne = true;
  }
}

void WorkLane::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  // The dropped jobs release what they hold here, outside the lock.
}

size_t WorkLane::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->busy + state_->queue.size();
}

// ---- lookups with a time limit ----

namespace {

constexpr size_t kMaxStuckLookups = 16;

std::mutex gStuckMu;                // guards gStuck
std::multiset<std::string> gStuck;  // keys of lookups still running past their wait

}  // namespace

bool answersWithin(const std::string& key, Duration limit, std::function<void()> lookup,
                   const std::function<bool()>& wanted, Duration slice) {
  struct Outcome {
    std::mutex mu;  // guards done and late
    std::condition_variable cv;
    bool done = false;
    bool late = false;  // the waiter gave up; the helper takes the key off the stuck list
  };
  {
    std::lock_guard lock(gStuckMu);
    if (gStuck.count(key) != 0 || gStuck.size() >= kMaxStuckLookups) return false;
  }
  auto outcome = std::make_shared<Outcome>();
  auto helper = [key, lookup = std::move(lookup), outcome] {
    lookup();
    bool late = false;
    {
      std::lock_guard lock(outcome->mu);
      outcome->done = true;
      late = outcome->late;
      outcome->cv.notify_all();
    }
    if (late) {
      std::lock_guard lock(gStuckMu);
      if (auto it = gStuck.find(key); it != gStuck.end()) gStuck.erase(it);
    }
  };
  try {
    spawnDetached("file lookup", std::move(helper));
  } catch (const std::exception& e) {
    logf("file lookup not started: %s", e.what());
    return false;
  }
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(outcome->mu);
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) break;
    const auto wait = wanted ? std::min<Duration>(left, slice) : left;
    if (outcome->cv.wait_for(lock, wait, [&] { return outcome->done; })) return true;
    if (!wanted) continue;
    lock.unlock();  // the question may call into other objects
    const bool stillWanted = wanted();
    lock.lock();
    if (outcome->done) return true;
    if (!stillWanted) break;
  }
  outcome->late = true;
  std::lock_guard stuckLock(gStuckMu);
  gStuck.insert(key);
  return false;
}

std::optional<Looked> lookWithin(const std::string& path, Duration limit, bool resolve) {
  auto found = std::make_shared<Looked>();
  const bool answered = answersWithin(path, limit, [path, resolve, found] {
    if (!resolve) {
      if (stat(path.c_str(), &found->st) != 0) found->error = errno;
      return;
    }
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
      found->error = errno;
      return;
    }
    found->resolved = real;
    if (lstat(real, &found->st) != 0) found->error = errno;
  });
  if (!answered) return std::nullopt;
  return *found;
}

}  // namespace ov::transfer
