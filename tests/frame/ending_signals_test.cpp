// The ending signals as the process receives them: blocked in every thread, read by the watcher,
// the first starting the ending, a second one or the limit cutting it short. Each test runs in a
// process of its own (the signals are sent to the whole process).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "frame/startup.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // how long an expected call may take to arrive

// What the watcher called.
struct Calls {
  std::mutex mu;  // guards every field below
  std::vector<int> begun;
  std::optional<int> cutStatus;
  std::string cutWhy;
  Signal begin;
  Signal cut;
};

std::unique_ptr<EndingSignals> watch(Calls& calls, Duration limit) {
  auto watcher = EndingSignals::start({.begin =
                                           [&calls](int signal) {
                                             {
                                               std::lock_guard lock(calls.mu);
                                               calls.begun.push_back(signal);
                                             }
                                             calls.begin.raise();
                                           },
                                       .cut =
                                           [&calls](int status, std::string_view why) {
                                             {
                                               std::lock_guard lock(calls.mu);
                                               calls.cutStatus = status;
                                               calls.cutWhy = std::string(why);
                                             }
                                             calls.cut.raise();
                                           },
                                       .limit = limit});
  EXPECT_TRUE(watcher) << watcher.error().message();
  return watcher ? std::move(*watcher) : nullptr;
}

TEST(EndingSignals, FirstSignalBeginsTheEndingAndASecondOrTheLimitCutsItShort) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent one after the other
    Duration limit;
    std::optional<int> wantStatus;  // none: the ending is left to finish
    std::string wantWhy;
  } cases[] = {
      {"SIGTERM, ending in time", {SIGTERM}, 30s, std::nullopt, ""},
      {"SIGINT twice", {SIGINT, SIGINT}, 30s, 128 + SIGINT, "signal SIGINT again"},
      {"SIGHUP then SIGTERM", {SIGHUP, SIGTERM}, 30s, 128 + SIGTERM, "signal SIGTERM again"},
      {"SIGHUP, ending stuck", {SIGHUP}, 300ms, 128 + SIGHUP, "the ending did not finish in time"},
  };
  ASSERT_FALSE(blockEndingSignals());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    auto watcher = watch(calls, c.limit);
    ASSERT_TRUE(watcher);
    ASSERT_EQ(::kill(::getpid(), c.signals.front()), 0);
    ASSERT_TRUE(calls.begin.waitFor(kWait));
    for (size_t i = 1; i < c.signals.size(); ++i)
      ASSERT_EQ(::kill(::getpid(), c.signals[i]), 0);
    if (c.wantStatus) {
      ASSERT_TRUE(calls.cut.waitFor(kWait));
    } else {
      // Nothing cuts an ending that still has time.
      EXPECT_FALSE(calls.cut.waitFor(300ms));
    }
    watcher.reset();
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.begun, std::vector<int>{c.signals.front()});
    EXPECT_EQ(calls.cutStatus, c.wantStatus);
    EXPECT_EQ(calls.cutWhy, c.wantWhy);
  }
}

// Threads started after the mask is set, as every thread of the program is, do not take the
// signals: the process neither dies nor runs a handler there, the watcher reads them.
TEST(EndingSignals, ThreadsStartedLaterLeaveTheSignalsToTheWatcher) {
  ASSERT_FALSE(blockEndingSignals());
  Calls calls;
  auto watcher = watch(calls, 30s);
  ASSERT_TRUE(watcher);
  std::stop_source stop;
  std::vector<std::jthread> busy;
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([token = stop.get_token()] {
      while (!token.stop_requested())
        std::this_thread::sleep_for(1ms);
    });
  for (int sig : kEndingSignals) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    if (sig == kEndingSignals[0]) {
      ASSERT_TRUE(calls.begin.waitFor(kWait));
    }
  }
  ASSERT_TRUE(calls.cut.waitFor(kWait));
  stop.request_stop();
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.begun, std::vector<int>{SIGTERM});
}

// A program started from a shell in the background inherits SIGINT as ignored, and an ignored
// signal is never delivered: the start-up puts the default back before it blocks.
TEST(EndingSignals, SignalsInheritedAsIgnoredStillArrive) {
  for (int sig : kEndingSignals)
    ASSERT_NE(::signal(sig, SIG_IGN), SIG_ERR);
  ASSERT_FALSE(blockEndingSignals());
  for (int sig : kEndingSignals) {
    SCOPED_TRACE(signalName(sig));
    Calls calls;
    auto watcher = watch(calls, 30s);
    ASSERT_TRUE(watcher);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(calls.begin.waitFor(kWait));
    watcher.reset();
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.begun, std::vector<int>{sig});
  }
}

}  // namespace
}  // namespace ov
