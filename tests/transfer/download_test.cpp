/*
 * Requests file downloads from a Rig and checks what its recording sink was sent. A type 38
 * request leads to a type 14 header and then type 15 chunks of 40,960 bytes, with at most eight
 * unacknowledged at a time. Type 16 acknowledges a chunk, type 25 cancels, and type 24 reports a
 * refusal or failure. Tests acknowledge by hand to hold a download at a known point, or use
 * ackEverything to let it run. Timeouts follow the rig's clock, which tests advance, while short
 * real sleeps give the sending threads time to act.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace ov::testing {
namespace {

using transfer::TransfersOptions;

// What the viewer got for one download.
struct Received {
  // Stays empty when no type 14 message came, which is how a refusal before the header is
  // recognised.
  std::optional<json> header;
  std::string data;
  // Kept in order of arrival, so a gap, a repeat or a swap shows.
  std::vector<std::int64_t> indices;
  std::vector<std::string> errors;
};

// Picks one transfer's messages out of the sink's log, so downloads running side by side do not
// mix. Called during a download, it gives what has arrived so far.
Received received(const RecordingSink& sink, const std::string& id) {
  Received r;
  for (const auto& m : sink.messages()) {
    if (m.payload.value("TransferId", std::string()) != id) continue;
    if (m.type == 14) r.header = m.payload;
    if (m.type == 15) {
      EXPECT_FALSE(m.payload["IsCompressed"].get<bool>());
      auto bytes = base64Decode(m.payload["Data"].get<std::string>());
      EXPECT_TRUE(bytes);
      r.data += *bytes;
      r.indices.push_back(m.payload["ChunkIndex"].get<std::int64_t>());
    }
    if (m.type == 24) r.errors.push_back(m.payload["Reason"].get<std::string>());
  }
  return r;
}

// The viewer acknowledges every chunk as it arrives.
void ackEverything(Rig& rig) {
  // The callback holds a reference to the rig, so the rig must outlive its use. Chunks sent before
  // it is set have to be acknowledged by hand.
  rig.sink->onMessage([&rig](const Sent& m) {
    if (m.type != 15) return;
    rig.deliver(
        16, json{{"TransferId", m.payload["TransferId"]}, {"ChunkIndex", m.payload["ChunkIndex"]}});
  });
}

void request(Rig& rig, const std::string& id, const std::string& path, bool compression = false) {
  rig.deliver(
      38, json{{"RequestId", id}, {"RemotePath", path}, {"SupportsChunkCompression", compression}});
}

// Gives the downloads about 10 s of real time to end, independent of the rig's clock. Seeing the
// last chunk in the sink is not enough, since its download may still count as running.
bool waitIdle(Rig& rig) {
  for (int i = 0; i < 5000; ++i) {
    if (rig.t->downloadsRunning() == 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(TransferDownload, SizesAroundOneChunk) {
  // An empty file still takes one chunk, with no data in it. 409,601 bytes are ten full chunks and
  // one byte, so eleven, which also goes beyond the window of eight and needs acknowledgements to
  // finish.
  struct Case {
    size_t size;
    std::int64_t chunks;
  } cases[] = {{0, 1}, {40960, 1}, {40961, 2}, {409601, 11}};
  for (const auto& c : cases) {
    Rig rig;
    ackEverything(rig);
    const std::string data = patternBytes(c.size, static_cast<unsigned>(c.size));
    const std::string path = rig.tmp / "file.bin";
    writeFile(path, data);
    // Compression is offered here, yet the header must still say false for it.
    request(rig, "d1", path, true);
    ASSERT_TRUE(rig.sink->waitType(15, static_cast<size_t>(c.chunks))) << c.size;
    ASSERT_TRUE(waitIdle(rig));
    auto r = received(*rig.sink, "d1");
    ASSERT_TRUE(r.header);
    EXPECT_EQ(r.header->dump(), json({{"TransferId", "d1"},
                                      {"FileName", "file.bin"},
                                      {"TotalBytes", c.size},
                                      {"TotalChunks", c.chunks},
                                      {"Sha256", sha256Hex(data)},
                                      {"IsCompressed", false},
                                      {"DestinationDirectory", nullptr},
                                      {"ChunkCompression", false},
                                      {"Overwrite", false},
                                      {"ResumeKey", nullptr},
                                      {"StartChunkIndex", 0}})
                                    .dump());
    EXPECT_EQ(r.data, data) << c.size;
    EXPECT_EQ(static_cast<std::int64_t>(r.indices.size()), c.chunks);
    for (size_t i = 0; i < r.indices.size(); ++i)
      EXPECT_EQ(r.indices[i], static_cast<std::int64_t>(i));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(rig.sink->messages().front().type, 14);
  }
}

TEST(TransferDownload, TheSizeLimit) {
  Rig rig;
  // The slim sink is checked through slimBytes and slimHash at the end, in place of the data that
  // received would join together.
  rig.sink->slim = true;
  ackEverything(rig);
  const std::string atLimit = rig.tmp / "limit.bin";
  const std::string over = rig.tmp / "over.bin";
  // 104,857,600 is 100 × 1,048,576 and also 2560 × 40,960, so the largest file allowed makes
  // exactly 2560 full chunks. One byte more must be refused before any header.
  for (auto [path, size] : {std::pair{atLimit, 104857600L}, std::pair{over, 104857601L}}) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: nothing is read for the refusal
    close(fd);
  }
  request(rig, "over", over);
  ASSERT_TRUE(rig.sink->waitType(24));
  EXPECT_EQ(received(*rig.sink, "over").errors,
            std::vector<std::string>{"File exceeds the 100 MB size limit."});
  EXPECT_FALSE(received(*rig.sink, "over").header);

  request(rig, "limit", atLimit);
  transfer::Sha256 zeros;
  // The holes of a sparse file read as zeros, so a hundred 1 MiB blocks of zeros give the hash
  // expected for the file.
  const std::string block(1 << 20, '\0');
  for (int i = 0; i < 100; ++i)
    zeros.update(block);
  const std::string want = transfer::upperHex(zeros.finish());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The instrumented build checks the header and the first window; the whole 100 MiB is the
  // optimised build's part.
  ASSERT_TRUE(rig.sink->waitType(15, 8, 60000ms));
  auto r = received(*rig.sink, "limit");
  ASSERT_TRUE(r.header);
  EXPECT_EQ((*r.header)["TotalChunks"], 2560);
  EXPECT_EQ((*r.header)["Sha256"], want);
  // Acknowledgements are still flowing, so without this cancel the rig would go idle only after
  // the whole file was sent.
  rig.deliver(25, json{{"TransferId", "limit"}, {"Reason", ""}});
  ASSERT_TRUE(waitIdle(rig));
#else
  ASSERT_TRUE(rig.sink->waitType(15, 2560, 100000ms));
  ASSERT_TRUE(waitIdle(rig));
  auto r = received(*rig.sink, "limit");
  ASSERT_TRUE(r.header);
  EXPECT_EQ((*r.header)["TotalChunks"], 2560);
  EXPECT_EQ(rig.sink->slimBytes, 104857600u);
  EXPECT_EQ(transfer::upperHex(rig.sink->slimHash.finish()), want);
  EXPECT_EQ((*r.header)["Sha256"], want);
  EXPECT_TRUE(r.errors.empty());
#endif
}

TEST(TransferDownload, WithoutAcknowledgementsTheWindowHoldsThenTimesOut) {
  Rig rig;
  const std::string big = rig.tmp / "big.bin";
  const std::string small = rig.tmp / "small.bin";
  // Nine chunks leave one outside the window of eight, while eight just fit. Both downloads then
  // wait for acknowledgements, but only the big one still has data to send when time runs out, so
  // only it reports an error.
  writeFile(big, patternBytes(9 * 40960));
  writeFile(small, patternBytes(8 * 40960));
  request(rig, "big", big);
  request(rig, "small", small);
  ASSERT_TRUE(rig.sink->waitType(15, 16));
  std::this_thread::sleep_for(100ms);                        // both are waiting now
  EXPECT_EQ(received(*rig.sink, "big").indices.size(), 8u);  // the window is full
  EXPECT_EQ(received(*rig.sink, "small").indices.size(), 8u);
  // After 29 s both must still be running; the next step brings the total to 31 s, past the limit.
  rig.clock.advance(29s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.t->downloadsRunning(), 2u);
  rig.clock.advance(2s);
  ASSERT_TRUE(rig.sink->waitType(24));
  ASSERT_TRUE(waitIdle(rig));
  EXPECT_EQ(received(*rig.sink, "big").errors,
            std::vector<std::string>{"Transfer cancelled or timed out."});
  EXPECT_TRUE(received(*rig.sink, "small").errors.empty());  // ends without a message
  EXPECT_EQ(received(*rig.sink, "small").data, readFile(small));
}

TEST(TransferDownload, AnyAcknowledgementOpensTheWindowByOne) {
  Rig rig;
  const std::string path = rig.tmp / "f.bin";
  writeFile(path, patternBytes(10 * 40960));
  request(rig, "d1", path);
  ASSERT_TRUE(rig.sink->waitType(15, 8));
  rig.deliver(16, json{{"TransferId", "d1"}, {"ChunkIndex", 99}});    // stale index, still counts
  rig.deliver(16, json{{"TransferId", "other"}, {"ChunkIndex", 0}});  // unknown: ignored
  ASSERT_TRUE(rig.sink->waitType(15, 9));
  // The file has a tenth chunk, so this pause gives a wrongly opened window time to show itself.
  // One valid acknowledgement allows 8 + 1 = 9.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(received(*rig.sink, "d1").indices.size(), 9u);
}

TEST(TransferDownload, AFifthDownloadIsRefused) {
  Rig rig;
  const std::string path = rig.tmp / "f.bin";
  // Nine chunks cannot finish without acknowledgements, so each download keeps its place. Waiting
  // for 4 × 8 = 32 chunks makes sure that all four are running before the fifth is requested.
  writeFile(path, patternBytes(9 * 40960));
  for (int i = 0; i < 4; ++i)
    request(rig, "d" + std::to_string(i), path);
  ASSERT_TRUE(rig.sink->waitType(15, 32, 30000ms)) << [&] {
    std::string seen;
    for (const auto& m : rig.sink->messages())
      seen += std::to_string(m.type) + " " + m.payload.value("TransferId", "") + " " +
              (m.type == 24 ? m.payload.value("Reason", "") : "") + "\n";
    return seen;
  }();
  request(rig, "d4", path);
  // It gets the same refusal as a fifth download, and the running d0 must go on, which the count
  // of four at the end confirms.
  request(rig, "d0", path);  // a duplicate of a running one
  ASSERT_TRUE(rig.sink->waitType(24, 2));
  EXPECT_EQ(received(*rig.sink, "d4").errors,
            std::vector<std::string>{"Too many outgoing transfers."});
  EXPECT_EQ(received(*rig.sink, "d0").errors,
            std::vector<std::string>{"Too many outgoing transfers."})
      << rig.sink->ofType(24).size() << " " << rig.sink->ofType(24).front().payload.dump() << " "
      << rig.sink->ofType(24).back().payload.dump();
  EXPECT_EQ(rig.t->downloadsRunning(), 4u);
}

TEST(TransferDownload, NotRegularFilesAreRefusedWithoutBlocking) {
  Rig rig;
  // Opening a pipe for reading normally blocks until a writer comes. None ever does here, so the
  // reply within 5 s shows that the host did not wait.
  const std::string fifo = rig.tmp / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(rig.tmp / "folder");
  // Each reply names only the last part of the path. The last case has a zero byte inside its
  // path, so both strings are given explicit lengths: the path is 12 bytes, and the bytes after
  // the zero must come back in the reply.
  struct Case {
    std::string path, reply;
  } cases[] = {
      {fifo, "File not found on host: pipe"},
      {"/dev/null", "File not found on host: null"},
      {rig.tmp / "folder", "File not found on host: folder"},
      {rig.tmp / "missing.txt", "File not found on host: missing.txt"},
      {std::string("/etc/pass\0wd", 12), "File not found on host: pass" + std::string("\0wd", 3)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(n++);
    request(rig, id, c.path);
    ASSERT_TRUE(rig.sink->waitType(24, static_cast<size_t>(n), 5000ms)) << c.path;
    EXPECT_EQ(received(*rig.sink, id).errors, std::vector<std::string>{c.reply});
  }
  // A bad identifier gets nothing.
  request(rig, "", rig.tmp / "missing.txt");
  // Neither the empty id nor this one of 129 characters is answered, so the total stays at the
  // five replies from the cases.
  request(rig, std::string(129, 'x'), rig.tmp / "missing.txt");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.sink->messages().size(), 5u);
}

TEST(TransferDownload, ACancelStopsItAndCloseStopsAll) {
  Rig rig;
  const std::string path = rig.tmp / "f.bin";
  writeFile(path, patternBytes(20 * 40960));
  request(rig, "d1", path);
  request(rig, "d2", path);
  ASSERT_TRUE(rig.sink->waitType(15, 16));
  rig.deliver(25, json{{"TransferId", "d1"}, {"Reason", ""}});
  // These would let a live download send eight more chunks. With at most eight in all, the cancel
  // must have taken effect first.
  for (int i = 0; i < 8; ++i)
    rig.deliver(16, json{{"TransferId", "d1"}, {"ChunkIndex", i}});
  for (int i = 0; i < 50 && rig.t->downloadsRunning() != 1; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rig.t->downloadsRunning(), 1u);
  EXPECT_LE(received(*rig.sink, "d1").indices.size(), 8u);
  rig.t->Close();
  ASSERT_TRUE(waitIdle(rig));
  // d2 was never acknowledged, so it stood at its full window when Close ended it.
  EXPECT_EQ(received(*rig.sink, "d2").indices.size(), 8u);
}

TEST(TransferDownload, AGrowingFileNeverSendsMoreThanItsHeaderSays) {
  Rig rig;
  const std::string path = rig.tmp / "grow.bin";
  // Ten full chunks and five bytes make eleven chunks, the last of them short, so a sender that
  // read on to the new end of the file would show in both the data and the count.
  const std::string data = patternBytes(10 * 40960 + 5);
  writeFile(path, data);
  request(rig, "d1", path);
  // With eight chunks out and none acknowledged, the header has been sent and the download is
  // holding, so the file grows in the middle of the transfer.
  ASSERT_TRUE(rig.sink->waitType(15, 8));
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << std::string(100000, 'g');
  }
  ackEverything(rig);
  // The first eight chunks came before the callback was set. Acknowledging them by hand releases
  // the last three.
  for (int i = 0; i < 8; ++i)
    rig.deliver(16, json{{"TransferId", "d1"}, {"ChunkIndex", i}});
  ASSERT_TRUE(rig.sink->waitType(15, 11));
  ASSERT_TRUE(waitIdle(rig));
  auto r = received(*rig.sink, "d1");
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(r.indices.size(), 11u);
  EXPECT_TRUE(r.errors.empty());
}

TEST(TransferDownload, AChangedOrShrunkFileFailsBeforeItsLastChunk) {
  for (bool shrink : {false, true}) {
    Rig rig;
    const std::string path = rig.tmp / "f.bin";
    writeFile(path, patternBytes(10 * 40960));
    request(rig, "d1", path);
    ASSERT_TRUE(rig.sink->waitType(15, 8));
    // Shrinking leaves 7 bytes of the chunk with index 9. The other case writes at byte 368,740,
    // inside that same chunk, and keeps the size, so a check of the size alone would miss it.
    if (shrink) {
      ASSERT_EQ(truncate(path.c_str(), 9 * 40960 + 7), 0);
    } else {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(9 * 40960 + 100);
      f << "changed";  // same size, other bytes, in the last chunk
    }
    // Eight acknowledgements make room for both remaining chunks. The last one is therefore held
    // back by the failure and not by the window.
    for (int i = 0; i < 8; ++i)
      rig.deliver(16, json{{"TransferId", "d1"}, {"ChunkIndex", i}});
    ASSERT_TRUE(rig.sink->waitType(24));
    auto r = received(*rig.sink, "d1");
    EXPECT_EQ(r.errors, std::vector<std::string>{"Failed to read the file on the host."}) << shrink;
    EXPECT_EQ(r.indices.size(), 9u) << shrink;  // the last chunk never left
  }
}

TEST(TransferDownload, WaitsOnTheBufferedMark) {
  Rig rig([](TransfersOptions& o) { o.drainWait = 15s; });
  // 1 MiB waiting in the channel counts as full. The header still goes out, but chunks do not.
  rig.sink->setBuffered(1u << 20);
  ackEverything(rig);
  const std::string path = rig.tmp / "f.bin";
  writeFile(path, patternBytes(3 * 40960));
  request(rig, "d1", path);
  ASSERT_TRUE(rig.sink->waitType(14));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.sink->ofType(15).empty());  // held while the channel is full
  // A full chunk is 54,616 characters in base64, less than the 60,000 bytes freed here, so sending
  // can go on.
  rig.sink->setBuffered((1u << 20) - 60000);
  ASSERT_TRUE(rig.sink->waitType(15, 3));
  ASSERT_TRUE(waitIdle(rig));

  // Now the channel never drains. Each 16 s step is longer than the 15 s drainWait, so a single
  // step after the sender has begun its wait is enough to end it.
  rig.sink->setBuffered(1u << 20);
  request(rig, "d2", path);
  ASSERT_TRUE(rig.sink->waitType(14, 2));
  // The sender starts its 15 s when it first finds the channel full; move on until it gives up.
  for (int i = 0; i < 1000 && !rig.sink->waitType(24, 1, 5ms); ++i)
    rig.clock.advance(16s);
  ASSERT_EQ(rig.sink->ofType(24).size(), 1u);
  EXPECT_EQ(received(*rig.sink, "d2").errors,
            std::vector<std::string>{"Transfer cancelled or timed out."});
  EXPECT_TRUE(received(*rig.sink, "d2").indices.empty());
}

TEST(TransferDownload, TasksOutliveCloseAndTheirSendsAreDropped) {
  // Watches the object without keeping it alive, so its end can be seen after the rig has gone.
  std::weak_ptr<transfer::Transfers> weak;
  {
    Rig rig;
    weak = rig.t;
    const std::string path = rig.tmp / "f.bin";
    writeFile(path, patternBytes(20 * 40960));
    request(rig, "d1", path);
    ASSERT_TRUE(rig.sink->waitType(15, 8));
    rig.admitted = false;
    rig.t->Close();
    // Counted after Close. The acknowledgements that follow would otherwise open the window for
    // some of the twelve chunks left, so an unchanged count shows that nothing more got through.
    const size_t before = rig.sink->messages().size();
    for (int i = 0; i < 8; ++i)
      rig.deliver(16, json{{"TransferId", "d1"}, {"ChunkIndex", i}});
    ASSERT_TRUE(waitIdle(rig));
    EXPECT_EQ(rig.sink->messages().size(), before);
  }
  // Other holders may let go a little after the rig, so they get about a second to do it.
  for (int i = 0; i < 500 && !weak.expired(); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(weak.expired());  // the janitor and the task let go
}

}  // namespace
}  // namespace ov::testing
