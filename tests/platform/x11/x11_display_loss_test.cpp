// The X server connection lost under a running process: whichever thread meets the loss, the
// ending runs on the main thread and ends the process; a worker that met it never returns into
// Xlib (which would end the process from that thread with Xlib's own status). Each case runs in
// a child process (a death test); the server drops one connection by XKillClient, as it does
// when it goes away. Runs under tests/support/with-xvfb.sh; without DISPLAY it is skipped.

#include "platform/x11/x11_display_loss.h"

#include "no_skips.h"

#include <gtest/gtest.h>
#include <unistd.h>

// After gtest: Xlib defines macros such as None.
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ov {
namespace {

constexpr int kEndStatus = 3;

// The main thread's queue of steps handed over from other threads.
struct MainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> steps;

  void post(std::function<void()> step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
    cv.notify_all();
  }
  // Runs steps for ever (the ending ends the process).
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

// Watches for the loss with an ending that reports on which thread it ran and ends the process.
void watch(MainQueue& queue) {
  const std::thread::id mainThread = std::this_thread::get_id();
  watchForDisplayLoss({[mainThread](std::string_view why) {
                         std::fprintf(stderr, "ending on the %s thread: %.*s\n",
                                      std::this_thread::get_id() == mainThread ? "main" : "other",
                                      static_cast<int>(why.size()), why.data());
                         std::fflush(stderr);
                         std::_Exit(kEndStatus);
                       },
                       [&queue](std::function<void()> step) { queue.post(std::move(step)); }});
}

// A connection that a worker uses in a loop until it is dropped.
[[noreturn]] void workerMeetsTheLoss() {
  XInitThreads();
  MainQueue queue;
  watch(queue);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) std::_Exit(90);
  // A resource of this client, so that XKillClient can name it.
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSync(dpy, False);
  std::thread worker([dpy] {
    for (;;) {
      XNoOp(dpy);
      XSync(dpy, False);
      usleep(1000);
    }
  });
  worker.detach();
  Display* killer = XOpenDisplay(nullptr);
  XKillClient(killer, w);
  XSync(killer, False);
  queue.run();
}

// The main thread's own connection is dropped while it waits on it.
[[noreturn]] void mainMeetsTheLoss() {
  XInitThreads();
  MainQueue queue;
  watch(queue);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) std::_Exit(90);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSync(dpy, False);
  Display* killer = XOpenDisplay(nullptr);
  XKillClient(killer, w);
  XSync(killer, False);
  for (;;) {
    XNoOp(dpy);
    XSync(dpy, False);
    usleep(1000);
  }
}

class DisplayLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no X display");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(DisplayLossTest, TheMainThreadEndsTheProcessWhicheverThreadMeetsTheLoss) {
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {{"a worker meets it", workerMeetsTheLoss},
               {"the main thread meets it", mainMeetsTheLoss}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(kEndStatus),
                "ending on the main thread: the connection to X display :[0-9]+ was lost");
  }
}

}  // namespace
}  // namespace ov
