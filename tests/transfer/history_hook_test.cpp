// What the transfer service tells the session's history: files that landed whole, and files that
// reached the viewer whole; nothing for a transfer that failed or was cancelled.
#include <gtest/gtest.h>

#include "harness.h"
#include "session/history.h"

namespace ov::testing {
namespace {

std::shared_ptr<history::SessionActivity> newActivity() {
  return std::make_shared<history::SessionActivity>(true, "tech@example.com",
                                                    std::chrono::system_clock::now());
}

history::SessionRecord recordOf(history::SessionActivity& activity) {
  return *activity.take({}, std::chrono::system_clock::now(), "Session ended.");
}

TEST(TransferHistory, AnUploadIsRecordedOnlyWhenItLanded) {
  const std::string data = patternBytes(200000, 3);
  const std::string sha = sha256Hex(data);
  struct Case {
    std::string what;
    std::optional<std::string> sha256;
    std::int64_t total;
    bool recorded;
  } cases[] = {
      {"checked by its hash", sha, static_cast<std::int64_t>(data.size()), true},
      {"without a hash", std::nullopt, static_cast<std::int64_t>(data.size()), true},
      {"a hash that does not match", sha256Hex("other"), static_cast<std::int64_t>(data.size()),
       false},
      {"shorter than its header", std::nullopt, static_cast<std::int64_t>(data.size()) + 1, false},
  };
  for (const Case& c : cases) {
    auto activity = newActivity();
    Rig rig([&](transfer::TransfersOptions& o) { o.link.activity = activity; });
    json h = header("u1", "report.bin", c.total, 2);
    if (c.sha256) h["Sha256"] = *c.sha256;
    rig.deliver(14, h);
    rig.deliver(15, chunkJson("u1", 0, std::string_view(data).substr(0, 150000)));
    rig.deliver(15, chunkJson("u1", 1, std::string_view(data).substr(150000)));
    const history::SessionRecord r = recordOf(*activity);
    if (!c.recorded) {
      EXPECT_TRUE(r.received.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.received.size(), 1u) << c.what;
    EXPECT_EQ(r.received[0].name, "report.bin") << c.what;
    EXPECT_EQ(r.received[0].folder, rig.tmp / "Downloads/RC") << c.what;
    EXPECT_EQ(r.received[0].size, static_cast<std::int64_t>(data.size())) << c.what;
    EXPECT_EQ(r.received[0].sha256, toLowerAscii(sha).substr(0, 12)) << c.what;
    EXPECT_TRUE(r.sent.empty()) << c.what;
  }
}

TEST(TransferHistory, ADownloadIsRecordedOnlyWhenTheViewerHadItAll) {
  struct Case {
    std::string what;
    bool acknowledged;  // the viewer acknowledges every chunk
    bool recorded;
  } cases[] = {
      {"acknowledged to its last chunk", true, true},
      {"never acknowledged, then the session ends", false, false},
  };
  for (const Case& c : cases) {
    auto activity = newActivity();
    Rig rig([&](transfer::TransfersOptions& o) {
      o.link.activity = activity;
      o.ackWait = std::chrono::seconds(30);
    });
    const std::string path = rig.tmp / "down.bin";
    writeFile(path, patternBytes(409601, 5));  // eleven chunks: more than the window
    if (c.acknowledged) {
      rig.sink->onMessage([&rig](const Sent& m) {
        if (m.type != 15) return;
        rig.deliver(16, json{{"TransferId", m.payload["TransferId"]},
                             {"ChunkIndex", m.payload["ChunkIndex"]}});
      });
    }
    rig.deliver(
        38, json{{"RequestId", "d1"}, {"RemotePath", path}, {"SupportsChunkCompression", false}});
    ASSERT_TRUE(rig.sink->waitType(15, c.acknowledged ? 11 : 8)) << c.what;
    if (c.acknowledged) {
      for (int i = 0; i < 5000 && rig.t->downloadsRunning() > 0; ++i)
        std::this_thread::sleep_for(2ms);
    } else {
      rig.t->Close();
    }
    for (int i = 0; i < 5000 && rig.t->downloadsRunning() > 0; ++i)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(rig.t->downloadsRunning(), 0u) << c.what;
    const history::SessionRecord r = recordOf(*activity);
    if (!c.recorded) {
      EXPECT_TRUE(r.sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.sent.size(), 1u) << c.what;
    EXPECT_EQ(r.sent[0].path, path) << c.what;
    EXPECT_EQ(r.sent[0].size, 409601) << c.what;
  }
}

}  // namespace
}  // namespace ov::testing
