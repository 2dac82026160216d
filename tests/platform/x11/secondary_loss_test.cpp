// One of our own secondary X connections breaking under a running process: here the
// clipboard's. The server drops that one client (XKillClient on the clipboard's window, as
// `xkill -id` does): the clipboard stops with a logged reason while the process, the other
// connections and a second clipboard live on. When the X server itself goes away the process
// still ends through its ending. Runs under tests/support/with-xvfb.sh.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest: Xlib defines macros such as None.
#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "no_skips.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_display_loss.h"

extern char** environ;

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr int kEndStatus = 3;

// The ending as the program has it: it ends the process, wherever it was asked for.
[[noreturn]] void endWith(std::string_view why) {
  std::fprintf(stderr, "the process ends: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::_Exit(kEndStatus);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class SecondaryConnectionLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(SecondaryConnectionLoss, KillingTheClipboardsClientStopsOnlyTheClipboard) {
  XInitThreads();
  // A loss taken for the server's own would end this process here.
  watchForDisplayLoss({endWith, [](std::function<void()> step) { std::thread(step).detach(); }});
  const std::string logPath = "/tmp/ov-secondary-loss-" + std::to_string(getpid()) + ".log";
  ASSERT_FALSE(processLog().open(logPath));

  auto victim = X11Clipboard::open();
  ASSERT_TRUE(victim) << victim.error().message();
  auto survivor = X11Clipboard::open();
  ASSERT_TRUE(survivor) << survivor.error().message();
  Display* test = XOpenDisplay(nullptr);
  ASSERT_NE(test, nullptr);

  // The victim owns the clipboard, so its window is the selection's owner.
  ASSERT_TRUE((*victim)->writeText("before the kill"));
  const Window owner = XGetSelectionOwner(test, XInternAtom(test, "CLIPBOARD", False));
  ASSERT_NE(owner, None);
  XKillClient(test, owner);
  XSync(test, False);

  ASSERT_TRUE(waitFor([&] {
    return readFile(logPath).find("only the clipboard's connection ended") != std::string::npos;
  })) << readFile(logPath);
  const std::string log = readFile(logPath);
  EXPECT_NE(log.find("clipboard stopped: the connection to X display "), std::string::npos) << log;
  EXPECT_NE(log.find("was closed by the server"), std::string::npos) << log;
  EXPECT_NE(log.find("only the clipboard's connection ended"), std::string::npos) << log;

  // What used the connection answers at once that it stopped.
  Result<std::uint32_t> write = (*victim)->writeText("after the kill");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message().find("the clipboard stopped: "), std::string::npos);
  EXPECT_EQ((*victim)->readText(), std::nullopt);
  EXPECT_EQ((*victim)->readFiles(), std::nullopt);

  // The other connections work on: ours, the second clipboard's, and a new one.
  XNoOp(test);
  EXPECT_NE(XSync(test, False), 0);
  const std::uint32_t before = (*survivor)->sequence();
  ASSERT_TRUE((*survivor)->writeText("still here"));
  EXPECT_NE((*survivor)->sequence(), before);
  EXPECT_EQ((*survivor)->readText(), "still here");
  auto fresh = X11Clipboard::open();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ((*fresh)->readText(), "still here");

  // Ending the stopped clipboard is clean.
  victim->reset();
  XCloseDisplay(test);
  processLog().close();
  std::remove(logPath.c_str());
}

// The main thread's queue of steps handed over from other threads.
struct MainQueue {
  std::mutex mu;  // guards steps
  std::condition_variable cv;
  std::deque<std::function<void()>> steps;

  void post(std::function<void()> step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
    cv.notify_all();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !steps.empty(); });
        step = std::move(steps.front());
        steps.pop_front();
      }
      step();
    }
  }
};

// A server of our own, which the case can take away.
[[noreturn]] void clipboardOnAServerThatGoesAway() {
  int fds[2];
  if (pipe(fds) != 0) std::_Exit(90);
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                        "-screen", "0",          "640x480x24", nullptr};
  pid_t server = 0;
  if (posix_spawnp(&server, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    std::_Exit(91);
  close(fds[1]);
  char number[32] = {};
  if (read(fds[0], number, sizeof number - 1) <= 0) std::_Exit(92);
  const std::string display = ":" + std::string(number, std::strcspn(number, "\n"));

  XInitThreads();
  MainQueue queue;
  watchForDisplayLoss({endWith, [&queue](std::function<void()> step) { queue.post(step); }});
  auto clipboard = X11Clipboard::open(display);
  if (!clipboard) std::_Exit(93);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  queue.run();
}

TEST_F(SecondaryConnectionLoss, TheServerGoingAwayStillEndsTheProcess) {
  EXPECT_EXIT(clipboardOnAServerThatGoesAway(), ::testing::ExitedWithCode(kEndStatus),
              "the process ends: the connection to X display :[0-9]+ was lost \\(the X server "
              "went away\\)");
}

}  // namespace
}  // namespace ov
