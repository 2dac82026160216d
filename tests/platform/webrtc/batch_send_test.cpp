// Batches on the real engine, to a real receiving peer on loopback (node-datachannel): they keep
// their order among single writes, their bytes count as buffered until the network has them
// (and only until then), and nothing goes after the connection closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "receiver_pair.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

class BatchSend : public ::testing::Test {
 protected:
  void SetUp() override {
    Error e = pair.connect(OV_SOURCE_DIR, {"input"}, "messages");
    ASSERT_FALSE(e) << "no receiving peer: " << e.message();
  }
  // The texts of the next `count` messages the receiver reports on "input".
  std::vector<std::string> received(size_t count, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
      auto m = pair.next("message", limit);
      if (!m) break;
      texts.push_back((*m)["text"].get<std::string>());
    }
    return texts;
  }
  bool drains(DataStream& s, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (s.bufferedAmount() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::ReceiverPair pair;
};

TEST_F(BatchSend, BatchesAndSingleWritesArriveInTheOrderTheyWereMade) {
  DataStream& s = pair.stream("input");
  const std::vector<std::string_view> first{"b2", "b3", "b4"};
  const std::vector<std::string_view> second{"b6"};
  ASSERT_FALSE(s.write("w1"));
  ASSERT_FALSE(s.writeBatch(first));
  ASSERT_FALSE(s.write("w5"));
  ASSERT_FALSE(s.writeBatch(second));
  ASSERT_FALSE(s.write("w7"));
  EXPECT_EQ(received(7), (std::vector<std::string>{"w1", "b2", "b3", "b4", "w5", "b6", "w7"}));
  EXPECT_TRUE(drains(s));
}

TEST_F(BatchSend, ABatchCountsAsBufferedUntilTheNetworkHasItThenNothingIs) {
  DataStream& s = pair.stream("input");
  // More than the association takes at once: the rest waits in the engine's own queue.
  constexpr size_t kCount = 100, kSize = 60000;
  std::vector<std::string> messages;
  for (size_t i = 0; i < kCount; i++)
    messages.push_back(std::to_string(i) + std::string(kSize - std::to_string(i).size(), '.'));
  const std::vector<std::string_view> views(messages.begin(), messages.end());
  ASSERT_FALSE(s.writeBatch(views));
  EXPECT_GT(s.bufferedAmount(), 0u) << "6 MB cannot have left at once";
  std::vector<std::string> got = received(kCount, 60s);
  ASSERT_EQ(got.size(), kCount);
  for (size_t i = 0; i < kCount; i++)
    EXPECT_EQ(got[i].substr(0, std::to_string(i).size() + 1), std::to_string(i) + ".");
  EXPECT_TRUE(drains(s)) << "left counted: " << s.bufferedAmount();
}

TEST_F(BatchSend, NothingGoesAfterTheConnectionClosed) {
  DataStream& s = pair.stream("input");
  const std::vector<std::string_view> before{"before"};
  ASSERT_FALSE(s.writeBatch(before));
  EXPECT_EQ(received(1), std::vector<std::string>{"before"});
  pair.connection().close();
  const std::vector<std::string_view> after{"after"};
  EXPECT_EQ(s.writeBatch(after).message(), "data channel closed");
  EXPECT_EQ(s.write("after").message(), "data channel closed");
  EXPECT_EQ(s.bufferedAmount(), 0u);
  EXPECT_FALSE(pair.next("message", 1s)) << "a message went after Close";
}

}  // namespace
}  // namespace ov
