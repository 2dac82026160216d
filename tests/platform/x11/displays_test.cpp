// The X11 desktop following RandR screen changes, on a resizable Xephyr that the test starts
// inside the Xvfb of tests/support/with-xvfb.sh (Xvfb's own RandR refuses every new size): the
// desktop's count moves, a waiting grabber wakes and reports the change, and grabs of the old
// size read only what is on the screen.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_desktop.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// A resizable Xephyr on the current X server; its display name once it is up.
class NestedX {
 public:
  NestedX() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      execlp("Xephyr", "Xephyr", "-displayfd", "3", "-screen", "1024x768", "-resizeable",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~NestedX() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

  // Runs `xrandr -s WxH` on it; its exit status.
  int resize(int width, int height) const {
    const std::string command =
        "DISPLAY=" + name_ + " xrandr -s " + std::to_string(width) + "x" + std::to_string(height);
    return std::system(command.c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(X11Displays, AScreenChangeMovesTheCountWakesTheGrabberAndIsListed) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "runs under with-xvfb.sh";
  NestedX x;
  ASSERT_FALSE(x.name().empty()) << "Xephyr did not start";
  auto desk = X11Desktop::open(x.name());
  ASSERT_TRUE(desk.ok()) << desk.error().message();
  X11Capturer capturer(x.name());
  std::vector<std::uint8_t> frame;
  Monitor shown = (*desk)->monitors().at(0);
  ASSERT_EQ(shown.width, 1024);
  EXPECT_FALSE(shown.key.empty()) << "the RandR monitor's name";
  ASSERT_FALSE(capturer.grab(shown, frame));
  (void)capturer.changes(shown);

  struct Size {
    int width, height;
  } sizes[] = {{800, 600}, {1280, 1024}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const std::uint64_t version = (*desk)->displaysVersion();
    // The grabber waits as the screen loop does; the change ends the wait.
    const auto waitStart = std::chrono::steady_clock::now();
    std::thread waiter([&] { capturer.waitForChange(std::chrono::milliseconds(30000)); });
    ASSERT_EQ(x.resize(size.width, size.height), 0);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - waitStart, 10s) << "woken by the change";
    EXPECT_TRUE(capturer.changes(shown).displays) << "the grabber tells of the change";
    std::uint64_t now = version;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         now == version && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      now = (*desk)->displaysVersion();
    EXPECT_NE(now, version) << "counted by the desktop";
    const Monitor fresh = (*desk)->monitors().at(0);
    EXPECT_EQ(fresh.width, size.width);
    EXPECT_EQ(fresh.height, size.height);
    EXPECT_EQ(fresh.key, shown.key);
    // The old rectangle reaches beyond a smaller screen: its outside reads black.
    ASSERT_FALSE(capturer.grab(shown, frame));
    EXPECT_EQ(frame.size(), static_cast<size_t>(shown.width) * shown.height * 4);
    ASSERT_FALSE(capturer.grab(fresh, frame));
    EXPECT_EQ(frame.size(), static_cast<size_t>(size.width) * size.height * 4);
    shown = fresh;
  }
}

}  // namespace
}  // namespace ov
