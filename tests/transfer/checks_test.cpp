// The file checked is the file used: an upload's staging file swapped after its checks never
// stays at the target, staging files a crash left behind are cleaned, and a download opens only
// the regular file it looked at.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "harness.h"

namespace ov::testing {
namespace {

using transfer::TransfersOptions;

std::vector<std::string> story(const RecordingSink& sink, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : sink.messages()) {
    if (m.payload.value("TransferId", std::string()) != id) continue;
    if (m.type == 24) {
      out.push_back("24:" + m.payload.value("Reason", std::string()));
    } else if (m.type == 16) {
      out.push_back("16:" + std::to_string(m.payload.value("ChunkIndex", -1)));
    } else {
      out.push_back(std::to_string(m.type));
    }
  }
  return out;
}

std::vector<std::string> stagingIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : namesIn(dir))
    if (n.rfind(".rc-", 0) == 0) out.push_back(n);
  return out;
}

void upload(Rig& rig, const std::string& id, const std::string& dir, bool overwrite,
            const std::string& data) {
  json h = header(id, "report.txt", static_cast<std::int64_t>(data.size()), 1);
  h["DestinationDirectory"] = dir;
  h["Overwrite"] = overwrite;
  h["Sha256"] = sha256Hex(data);
  rig.deliver(14, h);
  rig.deliver(15, chunkJson(id, 0, data));
}

void setAge(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(TransferChecks, AStagingFileSwappedAfterTheChecksNeverStaysAtTheTarget) {
  struct Case {
    bool overwrite;
    std::optional<std::string> old;
  } cases[] = {{true, "old"}, {true, std::nullopt}, {false, "old"}, {false, std::nullopt}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.overwrite ? "overwrite" : "keep both") +
                             (c.old ? ", old file there" : ", nothing there");
    TempDir dest;
    int swaps = 0;
    // Between the checks and the move, another file takes the staging file's name.
    Rig rig([&](TransfersOptions& o) {
      o.beforeMove = [&](const std::string& dir, const std::string&) {
        for (const auto& name : stagingIn(dir)) {
          writeFile(dir + "/swap", "swapped in");
          ASSERT_EQ(rename((dir + "/swap").c_str(), (dir + "/" + name).c_str()), 0);
          swaps += 1;
        }
      };
    });
    if (c.old) writeFile(dest / "report.txt", *c.old);
    upload(rig, "t1", dest.path(), c.overwrite, "mine");
    EXPECT_EQ(swaps, 1) << what;
    EXPECT_EQ(story(*rig.sink, "t1"),
              (std::vector<std::string>{"24:File checksum mismatch.", "16:0"}))
        << what;
    const std::set<std::string> left = namesIn(dest.path());
    if (c.old) {
      EXPECT_EQ(left, std::set<std::string>{"report.txt"}) << what;
      EXPECT_EQ(readFile(dest / "report.txt"), *c.old) << what;
    } else {
      EXPECT_TRUE(left.empty()) << what;  // neither the swapped file nor a staging file
    }
  }
}

TEST(TransferChecks, StagingFilesLeftByACrashAreRemovedWhenTheFolderIsUsedAgain) {
  TempDir dest;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {".rc-" + hex + ".part", 3600s, false},                // left by a crash
      {".rc-" + hex.substr(0, 31) + "0.part", 30s, true},    // still young: perhaps running
      {".rc-" + hex.substr(0, 31) + "X.part", 3600s, true},  // not our name
      {".rc-" + hex + ".part.bak", 3600s, true},
      {"notes.part", 3600s, true},
  };
  for (const auto& c : cases) {
    writeFile(dest / c.name, "x");
    setAge(dest / c.name, c.age);
  }
  std::filesystem::create_directory(dest / (".rc-" + hex.substr(0, 31) + "1.part"));
  setAge(dest / (".rc-" + hex.substr(0, 31) + "1.part"), 3600s);  // a folder: not ours either
  Rig rig;
  upload(rig, "t1", dest.path(), false, "new");
  EXPECT_EQ(story(*rig.sink, "t1"), (std::vector<std::string>{"23", "16:0"}));
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(dest / c.name), c.stays) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dest / (".rc-" + hex.substr(0, 31) + "1.part")));
  EXPECT_EQ(readFile(dest / "report.txt"), "new");
}

void download(Rig& rig, const std::string& id, const std::string& path) {
  rig.deliver(38,
              json{{"RequestId", id}, {"RemotePath", path}, {"SupportsChunkCompression", false}});
}

std::vector<std::string> errorsOf(const RecordingSink& sink, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : sink.ofType(24))
    if (m.payload.value("TransferId", std::string()) == id)
      out.push_back(m.payload.value("Reason", std::string()));
  return out;
}

TEST(TransferChecks, ADownloadNeverOpensAFifoOrADevice) {
  Rig rig;
  const std::string fifo = rig.tmp / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (rig.tmp / "to-pipe").c_str()), 0);
  // A writer waits in open until some reader opens the FIFO: opening it would let it go.
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    writerIn = true;
    if (fd >= 0) close(fd);
  });
  struct Case {
    std::string path, reply;
  } cases[] = {
      {fifo, "File not found on host: pipe"},
      {rig.tmp / "to-pipe", "File not found on host: to-pipe"},
      {"/dev/zero", "File not found on host: zero"},
      {"/dev/tty", "File not found on host: tty"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(n++);
    download(rig, id, c.path);
    ASSERT_TRUE(rig.sink->waitType(24, static_cast<size_t>(n), 5000ms)) << c.path;
    EXPECT_EQ(errorsOf(*rig.sink, id), std::vector<std::string>{c.reply}) << c.path;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(writerIn.load()) << "the FIFO was opened";
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  close(reader);
}

TEST(TransferChecks, ALinkedFileDownloadsAndTheCapComesBeforeTheOpen) {
  Rig rig;
  rig.sink->onMessage([&rig](const Sent& m) {
    if (m.type != 15) return;
    rig.deliver(
        16, json{{"TransferId", m.payload["TransferId"]}, {"ChunkIndex", m.payload["ChunkIndex"]}});
  });
  writeFile(rig.tmp / "real.txt", "linked bytes");
  ASSERT_EQ(symlink((rig.tmp / "real.txt").c_str(), (rig.tmp / "link.txt").c_str()), 0);
  download(rig, "linked", rig.tmp / "link.txt");
  ASSERT_TRUE(rig.sink->waitType(15));
  const auto headers = rig.sink->ofType(14);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].payload["FileName"], "link.txt");
  EXPECT_EQ(headers[0].payload["TotalBytes"], 12);

  // Too big and unreadable: the size is told, so the file was never needed open.
  const std::string big = rig.tmp / "big.bin";
  writeFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), transfer::kMaxFileBytes + 1), 0);
  ASSERT_EQ(chmod(big.c_str(), 0), 0);
  download(rig, "big", big);
  ASSERT_TRUE(rig.sink->waitType(24));
  EXPECT_EQ(errorsOf(*rig.sink, "big"),
            std::vector<std::string>{"File exceeds the 100 MB size limit."});
}

}  // namespace
}  // namespace ov::testing
