#pragma once
// An in-memory window for tests of the controllers. It keeps every control's text, enabled state
// and check mark, starting as the real window starts. Posted steps run on a thread of its own
// (the fake UI thread) in posting order, from construction on: unlike the real window it does
// not wait for RunUI, so tests need not run one. Message boxes are answered from a script. Calls
// that belong on the UI thread but come from elsewhere are recorded as misuse.

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "platform/ui.h"

namespace ov {

class FakeUI final : public UI {
 public:
  struct Box {
    BoxOwner owner = BoxOwner::kNone;
    std::string text;
    std::string caption;
    unsigned flags = 0;
    int answer = kIdNone;  // kIdNone while open
  };

  enum class WindowState { kNormal, kMinimized };

  explicit FakeUI(const UiOptions& options = {});
  ~FakeUI() override;
  FakeUI(const FakeUI&) = delete;
  FakeUI& operator=(const FakeUI&) = delete;

  // --- UI ---
  // Runs onReady on the fake UI thread, then waits until the window is destroyed.
  Error RunUI() override;
  void Post(std::function<void()> step) override;
  void Destroy() override;
  void RequestCode() override;
  std::string Text(Control c) override;
  int messageBox(BoxOwner owner, std::string_view text, std::string_view caption,
                 unsigned flags) override;
  bool onUiThread() const override;
  void Permissions(bool enabled) override;
  bool Checked(Control box) override;
  void SetChecked(Control box, bool checked) override;
  void setWindowText(Control c, std::string_view text) override;
  void setEnabled(Control c, bool enabled) override;
  void setMasked(Control c, bool masked) override;
  void Attention() override;
  void Minimize() override;
  void Restore() override;
  void Raise() override;

  // --- What the user does ---
  // Clicks a button as the user would: when it is enabled at that moment (judged on the UI
  // thread after the steps posted so far), its callback starts on a new thread. With `wait` the
  // call returns when the callback has returned. False when nothing was started.
  bool click(Control button, bool wait = true);
  // Toggles a check box when it is enabled; false otherwise.
  bool toggle(Control box);
  // Types into the password box (replaces its text).
  void type(Control edit, std::string_view text);
  // The title-bar close: onClose on a new thread (waited for with `wait`), or, without onClose,
  // the window is destroyed.
  void close(bool wait = true);

  // --- Message box script ---
  // Answers for the next boxes, in order. With none queued a box gets the default answer, or,
  // while boxes are held, stays open until answerOpenBox.
  void queueAnswer(int answer);
  void setDefaultAnswer(int answer);
  void holdBoxes(bool hold);
  // Waits up to `d` for an unanswered box and returns it.
  std::optional<Box> waitForOpenBox(Duration d = 5s);
  // Answers the oldest open box; false when none is open.
  bool answerOpenBox(int answer);
  std::vector<Box> boxes() const;

  // --- What the window shows ---
  std::string text(Control c) const;
  // Every text set on a control through setWindowText, in order.
  std::vector<std::string> texts(Control c) const;
  bool enabled(Control c) const;
  bool masked(Control c) const;
  bool checked(Control c) const;
  WindowState windowState() const;
  int attentionCount() const;
  int raiseCount() const;
  bool destroyed() const;
  bool waitDestroyed(Duration d = 5s) const;
  // Names of the UI-thread calls that were made from another thread.
  std::vector<std::string> misuse() const;

  // Waits until every step posted before this call has run; false when the window is gone.
  bool sync();

 private:
  struct ControlState {
    std::string text;
    std::vector<std::string> history;
    bool enabled = true;
    bool masked = false;
    bool checked = false;
  };
  struct OpenBox {
    Box box;
    std::shared_ptr<Signal> done;
    std::shared_ptr<int> answer;
  };

  void loop();
  void uiOnly(const char* what);
  bool enqueue(std::function<void()> step);
  template <class T>
  T onUi(std::function<T()> fn, T fallback);
  void destroyLocked();

  const UiOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool destroyed_ = false;
  mutable std::condition_variable destroyedCv_;
  std::array<ControlState, kControlCount> controls_;
  WindowState state_ = WindowState::kNormal;
  int attention_ = 0;
  int raises_ = 0;
  std::vector<std::string> misuse_;
  std::deque<int> answers_;
  int defaultAnswer_ = kIdOk;
  bool hold_ = false;
  std::vector<Box> boxes_;
  std::deque<OpenBox> open_;
  std::condition_variable openCv_;
  std::thread thread_;  // the fake UI thread; last, so it starts after the state above
};

}  // namespace ov
