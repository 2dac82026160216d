/*
 * Plays a window by running posted steps on a thread of its own, while mu_ guards the state that
 * tests read back. Calls from other threads reach that thread through one queue: plain posts just
 * go in, while onUi and messageBox also block until their step has handed back a value. mu_ is not
 * recursive and is not held while a step runs, so steps lock it themselves. Destroying the window
 * refuses new steps and answers the open boxes, but the loop goes on draining the queue until the
 * object itself is destructed.
 */
#include "platform/fake/fake_ui.h"

#include <memory>
#include <utility>

namespace ov {
namespace {

size_t index(Control c) {
  return static_cast<size_t>(c);
}

// The result points into `cb`, so it is valid only as long as `cb` is. Controls that are not
// buttons give null, which click() treats like a button without a callback.
const std::function<void()>* buttonCallback(const UiCallbacks& cb, Control c) {
  switch (c) {
    case Control::kBtnStart:
      return &cb.onStart;
    case Control::kBtnAllow:
      return &cb.onAllow;
    case Control::kBtnDecline:
      return &cb.onDecline;
    case Control::kBtnEnd:
      return &cb.onEnd;
    case Control::kBtnInstall:
      return &cb.onInstall;
    case Control::kBtnUninstall:
      return &cb.onUninstall;
    case Control::kBtnHostEnd:
      return &cb.onHostEnd;
    default:
      return nullptr;
  }
}

// A value handed from the fake UI thread to a waiting thread.
template <class T>
struct Handoff {
  Signal ready;
  T value{};
};

}  // namespace

FakeUI::FakeUI(const UiOptions& options) : options_(options) {
  for (const ControlSpec& ctl : kControls) {
    ControlState& s = controls_[index(ctl.control)];
    s.text = std::string(ctl.text);
    s.enabled = ctl.enabled;
  }
  if (options_.background) state_ = WindowState::kMinimized;
  // Started last, because the loop may use any of the state set above as soon as it runs.
  thread_ = std::thread([this] { loop(); });
}

FakeUI::~FakeUI() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Releases a thread still waiting on an open box with kIdNone. It has to come before the join,
    // which would otherwise wait on a UI thread that sits in such a box.
    destroyLocked();
  }
  cv_.notify_all();
  thread_.join();
}

void FakeUI::loop() {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over queued work: steps still in the queue are dropped, not run.
      if (stop_) return;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with mu_ released, since steps lock it themselves and may post further steps.
    step();
  }
}

bool FakeUI::enqueue(std::function<void()> step) {
  // Calling an empty std::function would throw on the UI thread, so it is refused here.
  if (!step) return false;
  // Notified under the lock: a poster on another thread must be done with the fake before its
  // destructor, which takes the same lock, can run.
  std::lock_guard lock(mu_);
  if (destroyed_) return false;
  queue_.push_back(std::move(step));
  cv_.notify_all();
  return true;
}

template <class T>
T FakeUI::onUi(std::function<T()> fn, T fallback) {
  // Already on the UI thread, so run it directly: waiting for a queued step here would block the
  // only thread that can run it.
  if (onUiThread()) return fn();
  // Shared by the waiting caller and the step, so it lives until both have let go of it.
  auto out = std::make_shared<Handoff<T>>();
  // The value is stored before the signal is raised, so the waiter reads a finished result. When
  // the window is gone the step is refused and the caller gets the fallback.
  if (!enqueue([fn = std::move(fn), out] {
        out->value = fn();
        out->ready.raise();
      }))
    return fallback;
  out->ready.wait();
  return out->value;
}

// Locks mu_ itself, so callers must call it before taking the lock. It only records the misuse;
// the call then goes ahead as usual.
void FakeUI::uiOnly(const char* what) {
  if (onUiThread()) return;
  std::lock_guard lock(mu_);
  misuse_.emplace_back(what);
}

// The caller holds mu_. A second call is harmless: the flag is already set and open_ is empty.
// Boxes still open are recorded with the answer kIdNone, and their waiters wake with the same
// value.
void FakeUI::destroyLocked() {
  if (!destroyed_) {
    destroyed_ = true;
    destroyedCv_.notify_all();
  }
  for (OpenBox& open : open_) {
    boxes_.push_back(open.box);
    *open.answer = kIdNone;
    open.done->raise();
  }
  open_.clear();
}

Error FakeUI::RunUI() {
  {
    // As with the real window, onReady comes before any step posted so far.
    std::lock_guard lock(mu_);
    if (destroyed_) return {};
    // Put at the front directly, since enqueue() only appends.
    queue_.push_front([this] {
      if (callbacks.onReady) callbacks.onReady();
    });
  }
  cv_.notify_all();
  waitDestroyed(Duration::max());
  return {};
}

void FakeUI::Post(std::function<void()> step) {
  enqueue(std::move(step));
}

void FakeUI::Destroy() {
  // Goes through the queue, so steps posted earlier run while the window still exists.
  enqueue([this] {
    std::lock_guard lock(mu_);
    destroyLocked();
  });
}

void FakeUI::RequestCode() {
  enqueue([this] {
    Restore();
    Raise();
    if (callbacks.onCodeRequested) spawnDetached("code request", callbacks.onCodeRequested);
  });
}

std::string FakeUI::Text(Control c) {
  return onUi<std::string>([this, c] { return text(c); }, "");
}

// Both paths run the same `open` step, which ends in one of three ways: the window is gone
// (kIdNone, not recorded), the script answers at once, or the box is parked in open_ until
// answerOpenBox or destruction. `done` and `answer` are shared because the parked entry and this
// call both need them.
int FakeUI::messageBox(BoxOwner owner, std::string_view text, std::string_view caption,
                       unsigned flags) {
  auto done = std::make_shared<Signal>();
  auto answer = std::make_shared<int>(kIdNone);
  Box box{owner, wstr(text), wstr(caption), flags, kIdNone};
  auto open = [this, box, done, answer]() mutable {
    std::lock_guard lock(mu_);
    if (destroyed_) {
      done->raise();
      return;
    }
    // A queued answer beats holding: with one answer queued and holding on, the first box is
    // answered at once and the second stays open.
    if (answers_.empty() && hold_) {
      open_.push_back({box, done, answer});
      openCv_.notify_all();
      return;
    }
    if (!answers_.empty()) {
      box.answer = answers_.front();
      answers_.pop_front();
    } else {
      box.answer = defaultAnswer_;
    }
    boxes_.push_back(box);
    *answer = box.answer;
    done->raise();
  };
  if (onUiThread()) {
    open();
    // Like a real box, a box on the UI thread keeps the posted steps running while it is open.
    while (!done->raised()) {
      std::function<void()> step;
      {
        std::unique_lock lock(mu_);
        // The short timeout matters: answerOpenBox raises `done` without notifying cv_, so with an
        // empty queue this loop sees the answer only by waking up and checking again.
        cv_.wait_for(lock, 10ms, [&] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        if (queue_.empty()) continue;
        step = std::move(queue_.front());
        queue_.pop_front();
      }
      // This step may open a box of its own, which then runs a nested loop that must finish before
      // this one goes on.
      step();
    }
    return *answer;
  }
  if (!enqueue(std::move(open))) return kIdNone;
  done->wait();
  return *answer;
}

bool FakeUI::onUiThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void FakeUI::Permissions(bool enabled) {
  uiOnly("Permissions");
  std::lock_guard lock(mu_);
  for (Control c : {Control::kChkClipboard, Control::kChkFiles}) {
    ControlState& s = controls_[index(c)];
    // Enabling starts the boxes unchecked; disabling leaves the marks as they are.
    if (enabled) s.checked = false;
    s.enabled = enabled;
  }
}

bool FakeUI::Checked(Control box) {
  uiOnly("Checked");
  return checked(box);
}

void FakeUI::SetChecked(Control box, bool checked) {
  uiOnly("SetChecked");
  std::lock_guard lock(mu_);
  controls_[index(box)].checked = checked;
}

void FakeUI::setWindowText(Control c, std::string_view text) {
  uiOnly("setWindowText");
  std::lock_guard lock(mu_);
  ControlState& s = controls_[index(c)];
  s.text = wstr(text);
  // Setting the same text twice gives two entries, so tests can count updates as well as see the
  // last one.
  s.history.push_back(s.text);
}

void FakeUI::setEnabled(Control c, bool enabled) {
  uiOnly("setEnabled");
  std::lock_guard lock(mu_);
  controls_[index(c)].enabled = enabled;
}

void FakeUI::setMasked(Control c, bool masked) {
  uiOnly("setMasked");
  std::lock_guard lock(mu_);
  controls_[index(c)].masked = masked;
}

// Counts as a raise too: one call adds one to both attentionCount() and raiseCount().
void FakeUI::Attention() {
  uiOnly("Attention");
  std::lock_guard lock(mu_);
  state_ = WindowState::kNormal;
  ++attention_;
  ++raises_;
}

void FakeUI::Minimize() {
  uiOnly("Minimize");
  std::lock_guard lock(mu_);
  state_ = WindowState::kMinimized;
}

void FakeUI::Restore() {
  uiOnly("Restore");
  std::lock_guard lock(mu_);
  state_ = WindowState::kNormal;
}

void FakeUI::Raise() {
  uiOnly("Raise");
  std::lock_guard lock(mu_);
  ++raises_;
}

bool FakeUI::click(Control button, bool wait) {
  const std::function<void()>* fn = buttonCallback(callbacks, button);
  if (!fn || !*fn) return false;
  // Asked through the queue, so an earlier step that disables the button takes effect before the
  // check.
  bool enabled = onUi<bool>(
      [this, button] {
        std::lock_guard lock(mu_);
        return !destroyed_ && controls_[index(button)].enabled;
      },
      false);
  if (!enabled) return false;
  // The thread gets its own copy of the callback. Off the UI thread, the callback can wait for UI
  // steps without blocking the loop that runs them.
  std::thread task(*fn);
  if (wait)
    task.join();
  else
    task.detach();
  return true;
}

bool FakeUI::toggle(Control box) {
  return onUi<bool>(
      [this, box] {
        std::lock_guard lock(mu_);
        ControlState& s = controls_[index(box)];
        if (!s.enabled || controlSpec(box).kind != ControlKind::kCheckBox) return false;
        s.checked = !s.checked;
        return true;
      },
      false);
}

// Returns once the text is in place. It bypasses setWindowText, so typed text does not show up in
// texts().
void FakeUI::type(Control edit, std::string_view text) {
  onUi<bool>(
      [this, edit, t = std::string(text)] {
        std::lock_guard lock(mu_);
        controls_[index(edit)].text = t;
        return true;
      },
      false);
}

void FakeUI::close(bool wait) {
  if (!callbacks.onClose) {
    Destroy();
    return;
  }
  std::thread task(callbacks.onClose);
  if (wait)
    task.join();
  else
    task.detach();
}

void FakeUI::queueAnswer(int answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(answer);
}

void FakeUI::setDefaultAnswer(int answer) {
  std::lock_guard lock(mu_);
  defaultAnswer_ = answer;
}

void FakeUI::holdBoxes(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// Returns a copy and leaves the box open; answerOpenBox is what closes it.
std::optional<FakeUI::Box> FakeUI::waitForOpenBox(Duration d) {
  std::unique_lock lock(mu_);
  if (!openCv_.wait_for(lock, d, [&] { return !open_.empty(); })) return std::nullopt;
  return open_.front().box;
}

// The answer is written before `done` is raised, because messageBox reads it without the lock as
// soon as it sees the signal.
bool FakeUI::answerOpenBox(int answer) {
  std::lock_guard lock(mu_);
  if (open_.empty()) return false;
  OpenBox open = std::move(open_.front());
  open_.pop_front();
  open.box.answer = answer;
  boxes_.push_back(open.box);
  *open.answer = answer;
  open.done->raise();
  return true;
}

std::vector<FakeUI::Box> FakeUI::boxes() const {
  std::lock_guard lock(mu_);
  return boxes_;
}

std::string FakeUI::text(Control c) const {
  std::lock_guard lock(mu_);
  return controls_[index(c)].text;
}

std::vector<std::string> FakeUI::texts(Control c) const {
  std::lock_guard lock(mu_);
  return controls_[index(c)].history;
}

bool FakeUI::masked(Control c) const {
  std::lock_guard lock(mu_);
  return controls_[index(c)].masked;
}

bool FakeUI::enabled(Control c) const {
  std::lock_guard lock(mu_);
  return controls_[index(c)].enabled;
}

bool FakeUI::checked(Control c) const {
  std::lock_guard lock(mu_);
  return controls_[index(c)].checked;
}

FakeUI::WindowState FakeUI::windowState() const {
  std::lock_guard lock(mu_);
  return state_;
}

int FakeUI::attentionCount() const {
  std::lock_guard lock(mu_);
  return attention_;
}

int FakeUI::raiseCount() const {
  std::lock_guard lock(mu_);
  return raises_;
}

bool FakeUI::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

bool FakeUI::waitDestroyed(Duration d) const {
  std::unique_lock lock(mu_);
  // Waits without a deadline, since adding the largest duration to the current time would overflow
  // inside wait_for.
  if (d == Duration::max()) {
    destroyedCv_.wait(lock, [&] { return destroyed_; });
    return true;
  }
  return destroyedCv_.wait_for(lock, d, [&] { return destroyed_; });
}

std::vector<std::string> FakeUI::misuse() const {
  std::lock_guard lock(mu_);
  return misuse_;
}

// Queues an empty step and waits for it; as the queue is first in, first out, the earlier steps
// have been taken by then.
bool FakeUI::sync() {
  if (onUiThread()) return true;
  return onUi<bool>([] { return true; }, false);
}

}  // namespace ov
