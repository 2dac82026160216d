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

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_session.h"
#include "platform/wayland/wayland_desktop.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// A child process with its standard output on a pipe; ended by its pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads lines until one satisfies `want` or `limit` passed; the lines read are kept.
  bool waitForLine(const std::function<bool(const std::string&)>& want,
                   std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen_ < lines_.size(); seen_++)
        if (want(lines_[seen_])) {
          seen_++;
          return true;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      partial_.append(buf, n);
      for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit) {
    return waitForLine([&](const std::string& l) { return l == line; }, limit);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
};

// The robot that answers the desktop's dialog; ready once it watches the screen.
class Robot {
 public:
  explicit Robot(std::vector<std::string> options) {
    ready_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/robot-ready";
    unlink(ready_.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3", std::getenv("OV_PORTAL_ROBOT"),
                                     "--node-file", ready_};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv);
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

// The window's colour, and the same in frame order (blue, green, red).
constexpr const char* kColour = "20C060";
constexpr std::uint8_t kB = 0x60, kG = 0xC0, kR = 0x20;

bool centreHasColour(const std::vector<std::uint8_t>& frame, int width, int height) {
  std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 4;
  return frame.size() > at + 3 && frame[at] == kB && frame[at + 1] == kG && frame[at + 2] == kR;
}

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
  input.moveTo(monitors[0], {300, 200});
  EXPECT_TRUE(window.waitForLine("motion 300 200", 5s));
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

  // Text, then a key by its virtual-key code. The desktop runs a US layout: characters it
  // lacks are dropped and the rest arrive in order.
  input.typeText(U"Grüße!");
  ASSERT_TRUE(window.waitForLine("key 21", 5s));
  input.key('A', true, false);
  input.key('A', false, false);
  EXPECT_TRUE(window.waitForLine("key 61", 5s));  // 'a'
  std::vector<std::string> typed;
  for (const std::string& line : window.lines())
    if (line.rfind("key ", 0) == 0 && line != "key 0") typed.push_back(line.substr(4));
  EXPECT_EQ(typed, (std::vector<std::string>{"47", "72", "65", "21", "61"}));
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

TEST_F(WaylandPortalTest, DialogCancelledIsAnError) {
  Robot robot({"--deny"});
  PortalOptions options;
  options.consentLimit = std::chrono::seconds(30);
  auto session = PortalSession::open(options);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "starting the portal session cancelled by the user");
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
