// The in-memory window that controller tests use: it must behave like the real one where the
// controllers can tell (posting order, the UI thread, initial states, boxes) and report misuse.

#include "platform/fake/fake_ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

TEST(FakeUI, StartsAsTheWindowStarts) {
  FakeUI ui;
  // The expected values come from the same table that describes the controls, so a control added
  // there is covered here too.
  for (const ControlSpec& ctl : kControls) {
    EXPECT_EQ(ui.text(ctl.control), ctl.text) << ctl.name;
    EXPECT_EQ(ui.enabled(ctl.control), ctl.enabled) << ctl.name;
    EXPECT_FALSE(ui.checked(ctl.control)) << ctl.name;
  }
  EXPECT_EQ(ui.windowState(), FakeUI::WindowState::kNormal);
  FakeUI background({.background = true});
  EXPECT_EQ(background.windowState(), FakeUI::WindowState::kMinimized);
}

TEST(FakeUI, PostsRunInOrderOnItsUiThread) {
  FakeUI ui;
  constexpr int kThreads = 10;
  constexpr int kSteps = 100;
  // One list per poster. The steps run on the single UI thread, so they need no lock, and this
  // thread reads the lists only after sync().
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        // t and i are captured by value because the step may run after the loop has moved on.
        ui.Post([&, t, i] {
          if (!ui.onUiThread()) ++offThread;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters)
    p.join();
  // Once the posters are joined, every step is already queued, so a sync() that comes after them
  // returns when all 1000 have run.
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kSteps));
    // Order is promised for the steps of one thread; how the ten threads interleave is left open.
    for (int i = 0; i < kSteps; ++i)
      ASSERT_EQ(seen[t][i], i);
  }
}

TEST(FakeUI, RecordsWhatStepsChangeAndFlagsCallsOffTheUiThread) {
  FakeUI ui;
  ui.Post([&] {
    ui.setWindowText(Control::kStatus, "Getting a temporary code\xE2\x80\xA6");
    // The explicit length keeps the zero byte in the string, where a plain literal would end at
    // "1". The fake records such a text as "?", which shows up in the check below.
    ui.setWindowText(Control::kCode, std::string("1\0", 2));
    ui.setEnabled(Control::kBtnStart, false);
    ui.SetChecked(Control::kChkFiles, true);
    ui.Permissions(false);
  });
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kStatus), "Getting a temporary code\xE2\x80\xA6");
  // The history holds texts set by calls; the one the control started with is not part of it.
  EXPECT_EQ(ui.texts(Control::kCode), std::vector<std::string>{"?"});
  EXPECT_FALSE(ui.enabled(Control::kBtnStart));
  EXPECT_TRUE(ui.checked(Control::kChkFiles));
  // Permissions(false) greys out the checkbox but leaves its tick, so it reads as checked and
  // disabled at once.
  EXPECT_FALSE(ui.enabled(Control::kChkFiles));
  EXPECT_TRUE(ui.misuse().empty());
  // Reading with Text() from the test thread is allowed: the misuse list further down gains no
  // entry for it.
  EXPECT_EQ(ui.Text(Control::kStatus), "Getting a temporary code\xE2\x80\xA6");

  ui.setEnabled(Control::kBtnEnd, true);  // not inside a step
  // A call from the wrong thread is noted under its method name, so a test can check for it at the
  // end.
  EXPECT_EQ(ui.misuse(), std::vector<std::string>{"setEnabled"});
}

TEST(FakeUI, ClicksReachEnabledButtonsOnANewThread) {
  FakeUI ui;
  std::atomic<int> starts{0};
  std::atomic<bool> onUi{false};
  ui.callbacks.onStart = [&] {
    ++starts;
    onUi = onUi || ui.onUiThread();
  };
  ui.callbacks.onAllow = [&] { ADD_FAILURE() << "a disabled button was clicked"; };
  EXPECT_TRUE(ui.click(Control::kBtnStart));
  EXPECT_FALSE(ui.click(Control::kBtnAllow));
  EXPECT_FALSE(ui.click(Control::kBtnEnd));  // no callback bound
  // The count is read straight after click() returns, so click() has to wait for the callback to
  // finish.
  EXPECT_EQ(starts.load(), 1);
  EXPECT_FALSE(onUi.load());
  EXPECT_TRUE(ui.toggle(Control::kChkClipboard));
  EXPECT_TRUE(ui.checked(Control::kChkClipboard));
  ui.Post([&] { ui.Permissions(false); });
  // There is no sync() in between, so toggle() has to take its turn behind the posted step to see
  // the checkbox disabled.
  EXPECT_FALSE(ui.toggle(Control::kChkClipboard));
}

TEST(FakeUI, BoxesFollowTheScript) {
  FakeUI ui;
  ui.queueAnswer(kIdNo);
  EXPECT_EQ(ui.messageBox(BoxOwner::kMainWindow, "Keep?", "Ostrane Velloq", 0x40043), kIdNo);
  // The queued answer was used up by the first box. With nothing queued, this one is answered with
  // OK.
  EXPECT_EQ(ui.messageBox(BoxOwner::kNone, "Saved", "Ostrane Velloq", mb::kOk), kIdOk);

  ui.holdBoxes(true);
  std::atomic<int> answer{-1};
  // While boxes are held, messageBox() blocks until somebody answers, so it is called from a
  // second thread and this one stays free to reply.
  std::thread asker(
      [&] { answer = ui.messageBox(BoxOwner::kMainWindow, "Remove?", "Ostrane Velloq", 0x40034); });
  auto open = ui.waitForOpenBox();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->text, "Remove?");
  EXPECT_EQ(open->flags, 0x40034u);
  EXPECT_TRUE(ui.sync());  // the UI thread is not blocked by the open box
  EXPECT_TRUE(ui.answerOpenBox(kIdYes));
  asker.join();
  EXPECT_EQ(answer.load(), kIdYes);

  std::vector<FakeUI::Box> boxes = ui.boxes();
  // Scripted, default and held boxes all land in one history, in the order they were asked.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].answer, kIdNo);
  EXPECT_EQ(boxes[1].answer, kIdOk);
  EXPECT_EQ(boxes[2].answer, kIdYes);
}

TEST(FakeUI, DestroyEndsRunUiAnswersOpenBoxesAndDropsLaterSteps) {
  FakeUI ui;
  std::vector<std::string> order;  // touched only on the fake UI thread
  Signal ready;
  ui.callbacks.onReady = [&] {
    order.push_back(ui.onUiThread() ? "onReady" : "onReady off the UI thread");
    ready.raise();
  };
  ui.holdBoxes(true);
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = ui.messageBox(BoxOwner::kMainWindow, "t", "c", mb::kYesNo); });
  ASSERT_TRUE(ui.waitForOpenBox().has_value());
  std::thread runner([&] { EXPECT_FALSE(ui.RunUI()); });
  // Waiting here makes sure that RunUI() is under way before the window is destroyed, so the test
  // covers ending a running loop.
  ASSERT_TRUE(ready.waitFor(5s));
  ui.Post([&] { ui.Destroy(); });
  runner.join();
  asker.join();
  // The box still open at the end gets kIdNone, which is none of its buttons, and that lets the
  // asking thread finish.
  EXPECT_EQ(answer.load(), kIdNone);
  EXPECT_TRUE(ui.destroyed());
  EXPECT_EQ(order, std::vector<std::string>{"onReady"});
  ui.Post([] { ADD_FAILURE() << "ran after the end"; });
  // After the end sync() reports false instead of waiting for a step that will not run.
  EXPECT_FALSE(ui.sync());
  EXPECT_EQ(ui.Text(Control::kTitle), "");
}

TEST(FakeUI, CloseAndSecondInstance) {
  FakeUI ui;
  std::atomic<int> closes{0};
  std::atomic<int> codes{0};
  ui.callbacks.onClose = [&] { ++closes; };
  ui.callbacks.onCodeRequested = [&] { ++codes; };
  ui.close();
  EXPECT_EQ(closes.load(), 1);
  // With onClose bound, closing only tells the callback and the window stays. Without one, as with
  // the plain window below, closing destroys it.
  EXPECT_FALSE(ui.destroyed());

  ui.Post([&] { ui.Minimize(); });
  ui.RequestCode();
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.windowState(), FakeUI::WindowState::kNormal);
  // The request brings the minimized window back to normal and raises it exactly once.
  EXPECT_EQ(ui.raiseCount(), 1);
  // sync() does not cover the callback, so it is polled for up to 500 times 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && codes.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(codes.load(), 1);

  FakeUI plain;
  plain.close();
  EXPECT_TRUE(plain.waitDestroyed());
}

}  // namespace
}  // namespace ov
