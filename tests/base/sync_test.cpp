/*
 * Checks the blocking queue, the one-time signal and the stoppable waits, including how closing or
 * a stop request ends them.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ov {
namespace {

TEST(BoundedQueue, FifoAndCapacityBlocksInsteadOfDropping) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3)) << "full";
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(3);
    pushed = true;
  });
  // Frees a place for the producer, whether or not it is already waiting in push; 3 still comes
  // out last.
  EXPECT_EQ(q.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
}

TEST(BoundedQueue, CloseWakesWaitersAndDrains) {
  BoundedQueue<int> q(1);
  q.tryPush(9);
  q.close();
  // After close new items are refused, queued ones are still delivered, and then pop returns
  // nothing.
  EXPECT_FALSE(q.push(1));
  EXPECT_EQ(q.pop(), 9);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueue, StopTokenEndsAWait) {
  BoundedQueue<int> q(1);
  std::jthread waiter([&](std::stop_token st) { EXPECT_EQ(q.pop(st), std::nullopt); });
  waiter.request_stop();
}

TEST(Signal, RaisedOnceAndWaitable) {
  Signal s;
  EXPECT_FALSE(s.waitFor(1ms));
  std::vector<std::thread> ts;
  std::atomic<int> winners{0};
  // Eight threads race, but raise returns true only for the one that changed the state.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { winners += s.raise() ? 1 : 0; });
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(s.raised());
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(SleepFor, StopsEarly) {
  std::stop_source src;
  std::thread t([&] { src.request_stop(); });
  t.join();
  // The stop was requested beforehand, so the 10 s are not waited out.
  EXPECT_FALSE(sleepFor(src.get_token(), 10s));
  EXPECT_TRUE(sleepFor(std::stop_token{}, 1ms));
}

TEST(Ticker, TicksUntilStopped) {
  Ticker ticker(1ms);
  std::stop_source src;
  int ticks = 0;
  while (ticks < 3 && ticker.wait(src.get_token()))
    ++ticks;
  EXPECT_EQ(ticks, 3);
  src.request_stop();
  EXPECT_FALSE(ticker.wait(src.get_token()));
}

}  // namespace
}  // namespace ov
