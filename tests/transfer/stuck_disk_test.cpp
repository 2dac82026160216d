// A disk that hangs (writes to and looks at "ov-stuck-disk" paths are held by a shim): ending an
// upload never waits for its write, and a browse or a download of a path that does not answer is
// answered in time.

#include <gtest/gtest.h>

#include "harness.h"
#include "no_skips.h"

namespace ov::testing {
namespace {

using transfer::TransfersOptions;

std::vector<std::string> stagingIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : namesIn(dir))
    if (n.rfind(".rc-", 0) == 0) out.push_back(n);
  return out;
}

// Made and removed with plain calls: the shim holds stat and lstat of these paths, which the
// standard library's file-system helpers use.
struct StuckFolder {
  std::string path;
  explicit StuckFolder(const std::string& parent) : path(parent + "/ov-stuck-disk") {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  ~StuckFolder() {
    for (const auto& n : namesIn(path))
      (void)unlink((path + "/" + n).c_str());
    (void)rmdir(path.c_str());
  }
};

// The shim is there: a look at a stuck path takes its time.
bool shimLoaded(const std::string& stuckPath) {
  struct stat st {};
  const auto start = std::chrono::steady_clock::now();
  (void)stat(stuckPath.c_str(), &st);
  return std::chrono::steady_clock::now() - start > 500ms;
}

TEST(TransferStuckDisk, EndingAnUploadNeverWaitsForItsWrite) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> end;
    bool timedOut;  // the viewer is told the upload timed out
  } cases[] = {
      {"close", [](Rig& rig) { rig.t->Close(); }, false},
      {"janitor",
       [](Rig& rig) {
         rig.clock.advance(61s);
         rig.t->sweepIdle();
       },
       true},
      {"drop", [](Rig& rig) { rig.t->drop("t1"); }, false},
      // The session ends: it waits for the channel's handler, which must not wait for the disk.
      {"session end", [](Rig& rig) { rig.admitted = false; }, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    StuckFolder dest(rig.tmp.path());
    if (&c == &cases[0] && !shimLoaded(dest.path)) {
      OV_SKIP_OR_FAIL("the stuck-disk shim is not loaded (run through ctest)");
    }
    json h = header("t1", "report.txt", 3, 1);
    h["DestinationDirectory"] = dest.path;
    rig.deliver(14, h);
    ASSERT_EQ(stagingIn(dest.path).size(), 1u) << c.what;
    // The channel's reader writes the chunk and hangs in the write.
    std::atomic<bool> written{false};
    std::thread reader([&] {
      rig.deliver(15, chunkJson("t1", 0, "abc"));
      written = true;
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(written.load()) << c.what << ": the write was not held";
    const auto start = std::chrono::steady_clock::now();
    c.end(rig);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << c.what;
    // The channel's reader goes on too, while the write is still held with its file.
    for (int i = 0; i < 100 && !written.load(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(written.load()) << c.what << ": the reader still waits for the disk";
    EXPECT_EQ(rig.t->uploadsRunning(), 0u) << c.what;
    EXPECT_EQ(stagingIn(dest.path).size(), 1u) << c.what;
    reader.join();
    for (int i = 0; i < 1000 && !stagingIn(dest.path).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    // Once the write returned, its helper removed the staging file; nothing reached the target.
    EXPECT_TRUE(stagingIn(dest.path).empty()) << c.what;
    EXPECT_EQ(namesIn(dest.path).count("report.txt"), 0u) << c.what;
    std::vector<std::string> told;
    for (const auto& m : rig.sink->messages())
      if (m.type != 14)
        told.push_back(std::to_string(m.type) + ":" + m.payload.value("Reason", ""));
    EXPECT_EQ(told, c.timedOut ? std::vector<std::string>{"24:Transfer timed out."}
                               : std::vector<std::string>{})
        << c.what;
    std::printf("%s returned after %lld ms while the write was held\n", c.what.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

TEST(TransferStuckDisk, AWriteThatHangsFailsItsUploadAndTheOthersGoOn) {
  Rig rig([](TransfersOptions& o) { o.diskWriteLimit = 500ms; });
  StuckFolder stuck(rig.tmp.path());
  std::filesystem::create_directory(rig.tmp / "fine");
  json a = header("a", "report.txt", 3, 1);
  a["DestinationDirectory"] = stuck.path;
  rig.deliver(14, a);
  rig.deliver(15, chunkJson("a", 0, "abc"));  // returns once the limit passed
  json b = header("b", "report.txt", 3, 1);
  b["DestinationDirectory"] = rig.tmp / "fine";
  rig.deliver(14, b);
  rig.deliver(15, chunkJson("b", 0, "xyz"));

  std::vector<std::string> told;
  for (const auto& m : rig.sink->messages())
    told.push_back(m.payload.value("TransferId", "") + ":" + std::to_string(m.type) +
                   (m.type == 24 ? ":" + m.payload.value("Reason", "") : ""));
  EXPECT_EQ(told, (std::vector<std::string>{"a:24:Failed to save file on host.", "b:23", "b:16"}));
  EXPECT_EQ(readFile(rig.tmp / "fine/report.txt"), "xyz");
  EXPECT_EQ(rig.t->uploadsRunning(), 0u);
  // The held write still has its file; when it returns, its helper deletes it.
  EXPECT_EQ(stagingIn(stuck.path).size(), 1u);
  for (int i = 0; i < 1000 && !stagingIn(stuck.path).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stagingIn(stuck.path).empty());
  EXPECT_EQ(namesIn(stuck.path).count("report.txt"), 0u);
}

TEST(TransferStuckDisk, ABrowseOrDownloadOfADeadPathIsAnsweredInTime) {
  Rig rig([](TransfersOptions& o) { o.diskAnswerLimit = 300ms; });
  StuckFolder share(rig.tmp.path());
  close(open((share.path + "/f.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const std::string noAnswer(transfer::texts::kNoAnswer);

  rig.deliver(34, json{{"RequestId", "b1"}, {"Path", share.path}});
  rig.deliver(38, json{{"RequestId", "d1"},
                       {"RemotePath", share.path + "/f.txt"},
                       {"SupportsChunkCompression", false}});
  ASSERT_TRUE(rig.sink->waitType(35, 1, 2500ms)) << "the browse waited for the dead path";
  ASSERT_TRUE(rig.sink->waitType(24, 1, 2500ms)) << "the download waited for the dead path";
  auto browse = rig.sink->ofType(35).front().payload;
  EXPECT_FALSE(browse["Success"].get<bool>());
  EXPECT_EQ(browse["Error"], noAnswer);
  EXPECT_EQ(browse["Path"], share.path);
  auto refused = rig.sink->ofType(24).front().payload;
  EXPECT_EQ(refused["TransferId"], "d1");
  EXPECT_EQ(refused["Reason"], noAnswer);

  // While the first look is still stuck, the same path is refused at once, without another.
  const auto start = std::chrono::steady_clock::now();
  rig.deliver(34, json{{"RequestId", "b2"}, {"Path", share.path}});
  ASSERT_TRUE(rig.sink->waitType(35, 2, 2500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(rig.sink->ofType(35).back().payload["Error"], noAnswer);

  // Other folders are browsed as usual meanwhile.
  rig.deliver(34, json{{"RequestId", "b3"}, {"Path", rig.tmp.path()}});
  ASSERT_TRUE(rig.sink->waitType(35, 3, 2500ms));
  EXPECT_TRUE(rig.sink->ofType(35).back().payload["Success"].get<bool>());
}

}  // namespace
}  // namespace ov::testing
