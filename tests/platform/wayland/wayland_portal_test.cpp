// The Wayland backend on a real headless GNOME desktop: run under tests/support/with-wayland.sh.
// The desktop's consent dialog is answered by tests/support/portal_robot.py (OV_PORTAL_ROBOT)
// and a full-screen GTK window (OV_PAINT_WINDOW) shows a known colour and reports the input that
// reaches it. Without WAYLAND_DISPLAY every test is skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_session.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// The robot that answers the desktop's dialog; ready once it watches the screen. Its log lines
// can be waited for.
class Robot {
 public:
  explicit Robot(std::vector<std::string> options) {
    ready_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/robot-ready";
    unlink(ready_.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3", std::getenv("OV_PORTAL_ROBOT"),
                                     "--node-file", ready_};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv, true);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(ready_);
      std::string node;
      if (f >> node) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the robot did not come up";
  }
  void signal(int number) { child_->signal(number); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return child_->waitForLine(
        [&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
  }

 private:
  std::string ready_;
  std::unique_ptr<Child> child_;
};

class WaylandPortalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("OV_PORTAL_ROBOT"))
      GTEST_SKIP() << "needs the desktop of tests/support/with-wayland.sh";
  }
};

TEST_F(WaylandPortalTest, AllowedSessionShowsTheWindowAndTakesInput) {
  Child window({std::getenv("OV_PAINT_WINDOW"), kColour});
  ASSERT_TRUE(window.waitForLine("ready", 15s));
  Robot robot({});

  WaylandDesktop desktop;
  // Before the desktop was opened nothing is shared.
  std::vector<Monitor> before = desktop.monitors();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].width, 0);
  auto grant = desktop.open({});
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_TRUE(grant->pointer);
  EXPECT_TRUE(grant->keyboard);
  EXPECT_FALSE(grant->clipboard);  // no clipboard portal on this desktop
  std::vector<Monitor> monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].left, 0);
  EXPECT_EQ(monitors[0].top, 0);
  EXPECT_EQ(monitors[0].width, 1280);
  EXPECT_EQ(monitors[0].height, 720);
  EXPECT_EQ(monitors[0].name, "Display 1");
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_FALSE(monitors[0].key.empty());  // the stream's node
  auto open = desktop.current();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->session->grant().canInject());

  // The picture shows the window.
  auto capturer = desktop.newCapturer();
  std::vector<std::uint8_t> frame;
  bool seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !seen && std::chrono::steady_clock::now() < deadline;) {
    Error e = capturer->grab(monitors[0], frame);
    ASSERT_FALSE(e) << e.message();
    ASSERT_EQ(frame.size(), 1280u * 720 * 4);
    seen = centreHasColour(frame, 1280, 720);
    if (!seen) capturer->waitForChange(200ms);
  }
  EXPECT_TRUE(seen) << "the window's colour is not in the picture";
  // Nothing moved since: the grabber knows.
  ScreenChanges idle = capturer->changes(monitors[0]);
  EXPECT_TRUE(idle.known);

  WaylandInputInjector input(desktop);
  // The window may hear of the move only with the next press (mutter 48 sends its motion at
  // the window's next frame), so the press's place is the proof that the move arrived.
  input.moveTo(monitors[0], {300, 200});
  EXPECT_EQ(input.pointerPosition(), (PixelPoint{300, 200}));
  input.button(MouseButton::kLeft, true);
  input.button(MouseButton::kLeft, false);
  EXPECT_TRUE(window.waitForLine("press 1 300 200", 5s));
  EXPECT_TRUE(window.waitForLine("release 1", 5s));
  input.button(MouseButton::kRight, true);
  input.button(MouseButton::kRight, false);
  EXPECT_TRUE(window.waitForLine("press 3 300 200", 5s));
  input.wheelVertical(1);  // away from the user: up
  EXPECT_TRUE(window.waitForLine("scroll 0 -1", 5s));

  // Text, then a key by its virtual-key code. The desktop's layout is US with the AltGr level
  // (tests/support/with-wayland.sh): ü and ß arrive through AltGr, € by its named keysym, and a
  // character the layout lacks is logged and left out while the rest arrive in order.
  char logName[] = "/tmp/ov-wayland-log-XXXXXX";
  int logFd = mkstemp(logName);
  ASSERT_GE(logFd, 0);
  close(logFd);
  ASSERT_FALSE(processLog().open(logName));
  input.typeText(U"Grüße!");
  input.typeText(U"Ж€");
  input.typeText(U"Ж");
  ASSERT_TRUE(window.waitForLine("key 20ac", 5s));
  input.key('A', true, false);
  input.key('A', false, false);
  EXPECT_TRUE(window.waitForLine("key 61", 5s));  // 'a'
  std::vector<std::string> typed;
  for (const std::string& line : window.lines())
    if (line.rfind("key ", 0) == 0 && line != "key 0") typed.push_back(line.substr(4));
  EXPECT_EQ(typed, (std::vector<std::string>{"47", "72", "fc", "df", "65", "21", "20ac", "61"}));
  processLog().close();
  std::string log;
  {
    std::ifstream in(logName);
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  unlink(logName);
  // Once per session, however often it is typed.
  const std::string untypable = "input: the keyboard layout cannot type U+0416";
  auto first = log.find(untypable);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(untypable, first + 1), std::string::npos) << log;
  if (HasFailure())
    for (const std::string& line : window.lines())
      std::fprintf(stderr, "window: %s\n", line.c_str());

  // The technician's session ends: the portal session closes with it, and input goes nowhere.
  open.reset();
  desktop.close(*grant);
  EXPECT_FALSE(desktop.current());
  EXPECT_EQ(desktop.monitors()[0].width, 0);
  EXPECT_TRUE(capturer->grab(monitors[0], frame));
  input.moveTo(monitors[0], {10, 10});
  EXPECT_FALSE(window.waitForLine("motion 10 10", 1s));
}

// The pointer comes beside the pictures: over the text field it is the text cursor, elsewhere
// the arrow, and its position is the one the pointer was moved to. The idle screen reports no
// change; text typed into the field reports only the field's rows.
TEST_F(WaylandPortalTest, PointerShapeAndChangedRows) {
  Child window({std::getenv("OV_PAINT_WINDOW"), kColour, "--entry"});
  ASSERT_TRUE(window.waitForLine("ready", 15s));
  Robot robot({});
  // The log says what the streams carry; shown at the end.
  char logName[] = "/tmp/ov-wayland-log-XXXXXX";
  int logFd = mkstemp(logName);
  ASSERT_GE(logFd, 0);
  close(logFd);
  ASSERT_FALSE(processLog().open(logName));

  WaylandDesktop desktop;
  auto grant = desktop.open({});
  ASSERT_TRUE(grant) << grant.error().message();
  std::vector<Monitor> monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const Monitor& screen = monitors[0];
  auto capturer = desktop.newCapturer();
  std::vector<std::uint8_t> frame;
  bool seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !seen && std::chrono::steady_clock::now() < deadline;) {
    Error e = capturer->grab(screen, frame);
    ASSERT_FALSE(e) << e.message();
    seen = centreHasColour(frame, screen.width, screen.height);
    if (!seen) capturer->waitForChange(200ms);
  }
  ASSERT_TRUE(seen) << "the window's colour is not in the picture";

  WaylandInputInjector input(desktop);
  auto shapeBecomes = [&](int code) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (desktop.cursorShape() == code) return true;
    return false;
  };
  // The compositor reports where the pointer went, beside the pictures.
  auto positionBecomes = [&](PixelPoint at) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto p = desktop.pointerPosition();
      if (p && p->at == at) return true;
    }
    return false;
  };
  input.moveTo(screen, {300, 120});  // over the text field
  ASSERT_TRUE(positionBecomes({300, 120})) << "no pointer position from the compositor";
  EXPECT_TRUE(shapeBecomes(cursor::kText)) << "shape " << desktop.cursorShape();
  EXPECT_EQ(input.pointerPosition(), (PixelPoint{300, 120}));
  input.moveTo(screen, {700, 500});  // over the window's colour
  // At once: the move itself, not the compositor's older report.
  EXPECT_EQ(input.pointerPosition(), (PixelPoint{700, 500}));
  EXPECT_TRUE(positionBecomes({700, 500}));
  EXPECT_TRUE(shapeBecomes(cursor::kArrow)) << "shape " << desktop.cursorShape();
  EXPECT_EQ(input.pointerPosition(), (PixelPoint{700, 500}));

  // Catch up with whatever the moves painted (on a busy machine the compositor's last repaint
  // can come late): until half a second passes with no change. Then a quiet second: no changed
  // rows.
  auto quietSince = std::chrono::steady_clock::now();
  for (auto deadline = quietSince + 10s; std::chrono::steady_clock::now() < deadline &&
                                         std::chrono::steady_clock::now() - quietSince < 500ms;) {
    capturer->waitForChange(100ms);
    ScreenChanges c = capturer->changes(screen);
    if (c.screenChanged()) {
      ASSERT_FALSE(capturer->grab(screen, frame));
      quietSince = std::chrono::steady_clock::now();
    }
  }
  int changedRounds = 0, rounds = 0;
  for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;
       rounds++) {
    capturer->waitForChange(100ms);
    ScreenChanges c = capturer->changes(screen);
    EXPECT_TRUE(c.known);
    if (c.screenChanged()) {
      changedRounds++;
      ASSERT_FALSE(capturer->grab(screen, frame));
    }
  }
  std::fprintf(stderr, "idle: %d of %d rounds reported changed rows\n", changedRounds, rounds);
  // Each wait ends at its limit or on a new picture (at most a few dozen a second); one that
  // ended at once on a picture already judged would spin here millions of times.
  EXPECT_LT(rounds, 200) << "waits that end without anything new";
  EXPECT_EQ(changedRounds, 0);

  // Pointer moves over the plain colour: the compositor sends them beside the pictures, so no
  // rows change. The pictures that arrive are counted: each one was a whole grab while the
  // pointer was drawn into them.
  auto o = desktop.current();
  ASSERT_TRUE(o);
  const std::uint32_t node = o->displays[0].stream.node;
  const std::uint64_t picturesBefore = o->capture->info(node).sequence;
  int movingRounds = 0;
  long movingRows = 0;
  for (int i = 0; i < 10; i++) {
    input.moveTo(screen, {600 + i * 20, 400 + (i % 2) * 30});
    capturer->waitForChange(100ms);
    ScreenChanges c = capturer->changes(screen);
    if (c.screenChanged()) {
      movingRounds++;
      for (const RowSpan& s : c.spans)
        movingRows += s.bottom - s.top;
      ASSERT_FALSE(capturer->grab(screen, frame));
    }
  }
  std::fprintf(stderr,
               "pointer moves: 10 moves, %llu pictures arrived, %d rounds reported %ld changed "
               "rows\n",
               static_cast<unsigned long long>(o->capture->info(node).sequence - picturesBefore),
               movingRounds, movingRows);
  EXPECT_EQ(movingRows, 0);
  o.reset();

  // A letter in the field: the changed rows lie within the field's.
  input.typeText(U"x");
  ASSERT_TRUE(window.waitForLine("key 78", 5s));
  ScreenChanges typed;
  typed.known = true;  // nothing seen yet
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !typed.screenChanged() && std::chrono::steady_clock::now() < deadline;) {
    capturer->waitForChange(200ms);
    typed = capturer->changes(screen);
  }
  ASSERT_TRUE(typed.known);
  ASSERT_TRUE(typed.screenChanged());
  long typedRows = 0;
  for (const RowSpan& s : typed.spans)
    typedRows += s.bottom - s.top;
  std::fprintf(stderr, "one letter typed: %ld of %d rows reported changed (%d..%d)\n", typedRows,
               screen.height, typed.top, typed.bottom);
  EXPECT_GE(typed.top, 100);
  EXPECT_LE(typed.bottom, 140);
  for (const RowSpan& s : typed.spans) {
    EXPECT_GE(s.top, typed.top);
    EXPECT_LE(s.bottom, typed.bottom);
  }
  // Grabbing those rows brings the picture up to date: nothing further to report.
  std::vector<std::uint8_t> rows = frame;
  for (const RowSpan& s : typed.spans)
    ASSERT_FALSE(capturer->grabRows(screen, s.top, s.bottom, rows));
  std::vector<std::uint8_t> whole;
  ASSERT_FALSE(capturer->grab(screen, whole));
  EXPECT_TRUE(rows == whole) << "the rows grabbed differ from a whole grab";
  processLog().close();
  {
    std::ifstream in(logName);
    for (std::string line; std::getline(in, line);)
      if (line.find("PipeWire") != std::string::npos || line.find("pointer") != std::string::npos)
        std::fprintf(stderr, "log: %s\n", line.c_str());
  }
  unlink(logName);
  if (HasFailure())
    for (const std::string& line : window.lines())
      std::fprintf(stderr, "window: %s\n", line.c_str());
  capturer.reset();
  desktop.close(*grant);
}

TEST_F(WaylandPortalTest, DialogCancelledIsAnError) {
  Robot robot({"--deny"});
  PortalOptions options;
  options.consentLimit = std::chrono::seconds(30);
  auto session = PortalSession::open(options);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "starting the portal session cancelled by the user");
}

TEST_F(WaylandPortalTest, AnOpeningGivenUpWithdrawsTheDesktopsQuestion) {
  Robot robot({"--no-answer"});
  std::stop_source giveUp;
  std::atomic<bool> asked{false};
  Error failed;
  std::jthread opener([&] {
    PortalOptions options;
    options.consentLimit = std::chrono::seconds(60);
    options.asking = [&] { asked = true; };
    options.cancel = giveUp.get_token();
    auto session = PortalSession::open(options);
    failed = session ? Error("granted") : session.error();
  });
  ASSERT_TRUE(robot.waitForLog("the portal asks for consent", 30s));
  EXPECT_TRUE(asked.load());
  const auto stopped = std::chrono::steady_clock::now();
  giveUp.request_stop();
  opener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 6s);
  EXPECT_EQ(failed.message(), "starting the portal session withdrawn: the session ended");
  EXPECT_TRUE(robot.waitForLog("the portal withdrew its question", 10s))
      << "the desktop's dialog stays up";
}

TEST_F(WaylandPortalTest, ViewOnlyWhenRemoteInteractionIsNotAllowed) {
  Robot robot({"--view-only"});
  auto session = PortalSession::open({});
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_FALSE((*session)->grant().canInject());
  ASSERT_EQ((*session)->grant().streams.size(), 1u);
  auto fd = (*session)->openPipeWireRemote();
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_GE(*fd, 0);
  close(*fd);
}

TEST_F(WaylandPortalTest, SharingStoppedFromOutsideIsReportedOnce) {
  Robot robot({"--close-on-usr1"});
  WaylandDesktop desktop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  DesktopRequest request;
  request.lost = [&](const std::string& why) {
    std::lock_guard lock(mu);
    reasons.push_back(why);
    cv.notify_all();
  };
  auto grant = desktop.open(std::move(request));
  ASSERT_TRUE(grant) << grant.error().message();
  std::vector<Monitor> monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  auto capturer = desktop.newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(capturer->grab(monitors[0], frame));

  robot.signal(SIGUSR1);
  // The backend's side closes and its pictures stop: reported without anyone grabbing.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return !reasons.empty(); }))
        << "the loss was not reported";
  }
  EXPECT_FALSE(desktop.current());
  EXPECT_EQ(desktop.monitors()[0].width, 0);
  EXPECT_TRUE(capturer->grab(monitors[0], frame));
  desktop.close(*grant);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(WaylandPortalTest, ViewOnlyGrantFromTheDesktop) {
  Robot robot({"--view-only"});
  WaylandDesktop desktop;
  auto grant = desktop.open({});
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_FALSE(grant->control());
  EXPECT_EQ(desktop.monitors()[0].width, 1280);
  desktop.close(*grant);
  EXPECT_FALSE(desktop.current());
}

}  // namespace
}  // namespace ov
