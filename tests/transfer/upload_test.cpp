/*
 * Drives file uploads with the messages a viewer sends and checks the replies, the files left on
 * disk and the number of running uploads. A type 14 header opens an upload with a staging file in
 * the destination, type 15 chunks fill it, and the last chunk has it checked and moved to its
 * final name. The replies are 16 for a chunk, 23 for a stored file and 24 with a reason for a
 * failure. Most checks read the recorded replies right after a delivery, so they count on the
 * message being handled before the call returns; only the janitor works from a thread of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <regex>

#include "harness.h"

namespace ov::testing {
namespace {

using transfer::Transfers;
using transfer::TransfersOptions;

// compressBound gives the largest size the result can have. compress2 then lowers n to the size
// really used, and the string is cut to it; otherwise trailing zero bytes would be sent as part of
// the chunk.
std::string zlibCompress(std::string_view raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  out.resize(n);
  return out;
}

// The messages about one transfer, in order, as "type" or "24:reason".
std::vector<std::string> story(const RecordingSink& sink, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : sink.messages()) {
    // A message without a TransferId counts as having an empty one, so asking for the empty id
    // also finds such messages.
    if (m.payload.value("TransferId", std::string()) != id) continue;
    if (m.type == 24) {
      out.push_back("24:" + m.payload.value("Reason", std::string()));
    } else if (m.type == 16) {
      // The index is part of the entry so that a test can tell which chunk was acknowledged; -1
      // would show a reply without one.
      out.push_back("16:" + std::to_string(m.payload.value("ChunkIndex", -1)));
    } else {
      out.push_back(std::to_string(m.type));
    }
  }
  return out;
}

bool hasStaging(const std::string& dir) {
  // A refused header may leave the folder unmade, and listing a folder that does not exist would
  // throw.
  if (!std::filesystem::exists(dir)) return false;
  for (const auto& n : namesIn(dir))
    if (n.rfind(".rc-", 0) == 0) return true;
  return false;
}

// The mask can only be read by setting it, so it is changed to 022 for a moment and put back. It
// belongs to the whole process: a file another thread creates in between would get the 022 rights.
mode_t processUmask() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

// Each case changes one valid header (10 bytes in 1 chunk) and names the reply it must bring.
// Cases with two faults pin the order of the checks, as the reply tells which fault was met first:
// id, size, name, chunk count, checksum.
TEST(TransferBegin, ChecksRunInOrderWithTheirTexts) {
  const std::string invalid = "Invalid file transfer header.";
  const std::string size = "File exceeds the 100 MB size limit.";
  const std::string count = "Invalid file chunk count.";
  const std::string checksum = "Invalid file checksum.";
  struct Case {
    std::string what;
    std::function<void(json&, const TempDir&)> change;
    std::string reply;  // empty: accepted
  } cases[] = {
      {"plain", [](json&, const TempDir&) {}, ""},
      {"empty id", [](json& h, const TempDir&) { h["TransferId"] = ""; }, invalid},
      {"129-byte id", [](json& h, const TempDir&) { h["TransferId"] = std::string(129, 'i'); },
       invalid},
      {"128-byte id", [](json& h, const TempDir&) { h["TransferId"] = std::string(128, 'i'); }, ""},
      {"limit",
       [](json& h, const TempDir&) {
         // 104857600 is 100 * 1024 * 1024, the largest size accepted. At 153600 bytes a chunk that
         // takes 682.7 chunks, so 683 is the smallest count that can hold it.
         h["TotalBytes"] = 104857600;
         h["TotalChunks"] = 683;
       },
       ""},
      {"over limit", [](json& h, const TempDir&) { h["TotalBytes"] = 104857601; }, size},
      {"negative", [](json& h, const TempDir&) { h["TotalBytes"] = -1; }, size},
      {"id before size",
       [](json& h, const TempDir&) {
         h["TransferId"] = "";
         h["TotalBytes"] = -1;
       },
       invalid},
      {"size before name",
       [](json& h, const TempDir&) {
         // Both fields are bad and the size text must win, so the size is checked before the name.
         h["TotalBytes"] = -1;
         h["FileName"] = "..";
       },
       size},
      {"whole-file compression", [](json& h, const TempDir&) { h["IsCompressed"] = true; },
       invalid},
      {"resume start", [](json& h, const TempDir&) { h["StartChunkIndex"] = 1; }, invalid},
      {"name ..", [](json& h, const TempDir&) { h["FileName"] = ".."; }, invalid},
      {"name ../x", [](json& h, const TempDir&) { h["FileName"] = "../x"; }, invalid},
      {"name a/b", [](json& h, const TempDir&) { h["FileName"] = "a/b"; }, invalid},
      {"name a\\b", [](json& h, const TempDir&) { h["FileName"] = "a\\b"; }, invalid},
      {"name with NUL", [](json& h, const TempDir&) { h["FileName"] = std::string("a\0b", 3); },
       invalid},
      {"name with control", [](json& h, const TempDir&) { h["FileName"] = "a\x01"; }, invalid},
      {"name ending in dot", [](json& h, const TempDir&) { h["FileName"] = "a."; }, invalid},
      {"name ending in space", [](json& h, const TempDir&) { h["FileName"] = "a "; }, invalid},
      {"256-byte name", [](json& h, const TempDir&) { h["FileName"] = std::string(256, 'n'); },
       invalid},
      {"name before count",
       [](json& h, const TempDir&) {
         h["FileName"] = "a/b";
         h["TotalChunks"] = 0;
       },
       invalid},
      {"153601 in 1",
       [](json& h, const TempDir&) {
         // One byte more than a single chunk may carry, so one chunk is too few and the next case,
         // with two, passes.
         h["TotalBytes"] = 153601;
         h["TotalChunks"] = 1;
       },
       count},
      {"153601 in 2",
       [](json& h, const TempDir&) {
         h["TotalBytes"] = 153601;
         h["TotalChunks"] = 2;
       },
       ""},
      {"3 in 4",
       [](json& h, const TempDir&) {
         // Four chunks for three bytes would leave at least one chunk empty, so the count may not
         // exceed the bytes.
         h["TotalBytes"] = 3;
         h["TotalChunks"] = 4;
       },
       count},
      {"empty in 0",
       [](json& h, const TempDir&) {
         // An empty file still takes exactly one chunk, whose arrival completes it: 0 is refused
         // here and 2 in the next case.
         h["TotalBytes"] = 0;
         h["TotalChunks"] = 0;
       },
       count},
      {"empty in 2",
       [](json& h, const TempDir&) {
         h["TotalBytes"] = 0;
         h["TotalChunks"] = 2;
       },
       count},
      {"65537 chunks",
       [](json& h, const TempDir&) {
         // The bytes would allow this many chunks, so it is the separate cap of 65536 that refuses
         // it; the next case sits right on the cap.
         h["TotalBytes"] = 104857600;
         h["TotalChunks"] = 65537;
       },
       count},
      {"65536 chunks",
       [](json& h, const TempDir&) {
         h["TotalBytes"] = 104857600;
         h["TotalChunks"] = 65536;
       },
       ""},
      {"short checksum", [](json& h, const TempDir&) { h["Sha256"] = "abc"; }, checksum},
      {"checksum not hex",
       [](json& h, const TempDir&) { h["Sha256"] = std::string(63, 'a') + "g"; }, checksum},
      {"count before checksum",
       [](json& h, const TempDir&) {
         h["TotalChunks"] = 0;
         h["Sha256"] = "abc";
       },
       count},
      {"lower-case checksum", [](json& h, const TempDir&) { h["Sha256"] = std::string(64, 'a'); },
       ""},
      {"relative destination", [](json& h, const TempDir&) { h["DestinationDirectory"] = "docs"; },
       "Upload destination must be an absolute directory."},
      {"empty destination", [](json& h, const TempDir&) { h["DestinationDirectory"] = ""; },
       "Upload destination must be an absolute directory."},
      {"missing destination",
       [](json& h, const TempDir& d) { h["DestinationDirectory"] = d / "nowhere"; },
       "The selected upload destination no longer exists."},
      {"file as destination",
       [](json& h, const TempDir& d) {
         // The path exists but is a plain file, and it gets the same text as a missing folder.
         writeFile(d / "plain", "x");
         h["DestinationDirectory"] = d / "plain";
       },
       "The selected upload destination no longer exists."},
      {"given destination", [](json& h, const TempDir& d) { h["DestinationDirectory"] = d.path(); },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps uploads accepted earlier from using up the limit on running
    // ones.
    Rig rig;
    json h = header("t1", "report.txt", 10, 1);
    c.change(h, rig.tmp);
    // Read after the change, since some cases replace the id and the reply carries the replaced
    // one.
    const std::string id = h["TransferId"];
    rig.deliver(14, h);
    auto got = story(*rig.sink, id);
    if (c.reply.empty()) {
      // An accepted header brings no reply at all, so the count of running uploads is what shows
      // that it was taken.
      EXPECT_TRUE(got.empty()) << c.what;
      EXPECT_EQ(rig.t->uploadsRunning(), 1u) << c.what;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"24:" + c.reply}) << c.what;
      EXPECT_EQ(rig.t->uploadsRunning(), 0u) << c.what;
      EXPECT_FALSE(hasStaging(rig.tmp / "Downloads/RC")) << c.what;
      // The search does not go into subfolders, so the temporary folder itself is looked at as
      // well as the default one.
      EXPECT_FALSE(hasStaging(rig.tmp.path())) << c.what;
    }
  }
}

TEST(TransferBegin, StagingIsExclusivePrivateAndInTheDestination) {
  Rig rig;
  rig.deliver(14, header("t1", "report.txt", 10, 1));
  auto names = namesIn(rig.tmp / "Downloads/RC");
  // Must stop the test on failure, because the next line reads the first name of the set.
  ASSERT_EQ(names.size(), 1u);
  const std::string staging = *names.begin();
  // The name is .rc-, 32 lower-case hex digits and .part; hasStaging goes by the same prefix.
  EXPECT_TRUE(std::regex_match(staging, std::regex(R"(\.rc-[0-9a-f]{32}\.part)"))) << staging;
  struct stat st {};
  ASSERT_EQ(stat((rig.tmp / "Downloads/RC/" + staging).c_str(), &st), 0);
  // The mask 0777 strips the file type bits from st_mode. Only the owner may read or write the
  // file while it is incomplete.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((rig.tmp / "Downloads/RC").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the default folder was made for us
}

TEST(TransferBegin, AFifthUploadOrADuplicateIdIsRefused) {
  Rig rig;
  // Fills all four places, so that the next header is refused for the limit alone.
  for (int i = 0; i < 4; ++i)
    rig.deliver(14, header("t" + std::to_string(i), "f" + std::to_string(i), 10, 1));
  EXPECT_EQ(rig.t->uploadsRunning(), 4u);
  rig.deliver(14, header("t4", "f4", 10, 1));
  EXPECT_EQ(story(*rig.sink, "t4"),
            std::vector<std::string>{"24:Too many transfers or duplicate transfer ID."});
  // The limit and a repeated id share one text. Cancelling t0 frees a place first, so the refusal
  // of t1 that follows can only come from its id.
  rig.deliver(25, json{{"TransferId", "t0"}, {"Reason", ""}});
  rig.deliver(14, header("t1", "again", 10, 1));
  EXPECT_EQ(story(*rig.sink, "t1"),
            std::vector<std::string>{"24:Too many transfers or duplicate transfer ID."});
  // Four less the cancelled t0; refusing the second t1 must leave the first one running.
  EXPECT_EQ(rig.t->uploadsRunning(), 3u);
}

// ---- chunks ----

struct ChunkStep {
  // Sent as it stands, so a step can skip or repeat an index to break the sequence.
  std::int64_t index;
  std::string data;
  bool compressed = false;
  bool rawData = false;  // `data` is sent as the Data text itself
};

// The stories show the order of the replies. A chunk that is taken gets its 16, and for the last
// chunk the outcome comes before it: "23" then "16:0", or the checksum error then "16:0". A chunk
// that is refused gets only the 24. In the short file case both chunks are taken, but 3 + 3 bytes
// are not the 10 announced, so the error shows up only at the end.
TEST(TransferChunks, SequencesEndAsTheyShould) {
  const std::string bad = "24:Invalid file chunk or size limit exceeded.";
  const std::string abc = "abc";
  struct Case {
    std::string what;
    std::int64_t total, chunks;
    // Allows compressed chunks for the whole transfer. Each chunk also says whether it is
    // compressed, and one that says so without this permission is refused.
    bool chunkCompression;
    std::optional<std::string> sha;
    // Delivered in order, even after a failure, which shows that chunks for a dropped upload bring
    // no further reply. For compressed steps the limit applies to the inflated size: 153600 bytes
    // pass and 153601 do not, however small the compressed data is.
    std::vector<ChunkStep> steps;
    std::vector<std::string> want;  // the story of the transfer
    std::string stored;             // content of report.txt; empty: nothing stored
  } cases[] = {
      {"empty file", 0, 1, false, std::nullopt, {{0, ""}}, {"23", "16:0"}, ""},
      {"two chunks",
       6,
       2,
       false,
       std::nullopt,
       {{0, "abc"}, {1, "def"}},
       {"16:0", "23", "16:1"},
       "abcdef"},
      {"checksum upper", 3, 1, false, sha256Hex(abc), {{0, abc}}, {"23", "16:0"}, abc},
      {"checksum lower",
       3,
       1,
       false,
       toLowerAscii(sha256Hex(abc)),
       {{0, abc}},
       {"23", "16:0"},
       abc},
      {"wrong checksum",
       3,
       1,
       false,
       sha256Hex("abd"),
       {{0, abc}},
       {"24:File checksum mismatch.", "16:0"},
       ""},
      {"out of order", 9, 3, false, std::nullopt, {{0, "abc"}, {2, "ghi"}}, {"16:0", bad}, ""},
      {"repeated", 9, 3, false, std::nullopt, {{0, "abc"}, {0, "abc"}}, {"16:0", bad}, ""},
      {"ignored after failure", 9, 3, false, std::nullopt, {{1, "abc"}, {0, "abc"}}, {bad}, ""},
      {"past the size", 3, 1, false, std::nullopt, {{0, "abcd"}}, {bad}, ""},
      {"empty chunk", 3, 2, false, std::nullopt, {{0, ""}}, {bad}, ""},
      {"short file",
       10,
       2,
       false,
       std::nullopt,
       {{0, "abc"}, {1, "def"}},
       {"16:0", "24:File size does not match its header.", "16:1"},
       ""},
      {"largest raw chunk",
       153600,
       1,
       false,
       std::nullopt,
       {{0, std::string(153600, 'r')}},
       {"23", "16:0"},
       std::string(153600, 'r')},
      {"raw chunk too large",
       153601,
       2,
       false,
       std::nullopt,
       {{0, std::string(153601, 'r')}},
       {bad},
       ""},
      {"compressed",
       5000,
       1,
       true,
       std::nullopt,
       {{0, zlibCompress(std::string(5000, 'z')), true}},
       {"23", "16:0"},
       std::string(5000, 'z')},
      {"compressed to the limit",
       153600,
       1,
       true,
       std::nullopt,
       {{0, zlibCompress(std::string(153600, 'z')), true}},
       {"23", "16:0"},
       std::string(153600, 'z')},
      {"inflates past the limit",
       153601,
       2,
       true,
       std::nullopt,
       {{0, zlibCompress(std::string(153601, 'z')), true}},
       {bad},
       ""},
      {"bad zlib", 5, 1, true, std::nullopt, {{0, "not zlib", true}}, {bad}, ""},
      {"empty compressed", 5, 1, true, std::nullopt, {{0, "", true}}, {bad}, ""},
      {"compressed without permission",
       5,
       1,
       false,
       std::nullopt,
       {{0, zlibCompress("hello"), true}},
       {bad},
       ""},
      {"bad base64", 3, 1, false, std::nullopt, {{0, "***", false, true}}, {bad}, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    json h = header("t1", "report.txt", c.total, c.chunks);
    h["ChunkCompression"] = c.chunkCompression;
    if (c.sha) h["Sha256"] = *c.sha;
    rig.deliver(14, h);
    for (const auto& s : c.steps) {
      json chunk = chunkJson("t1", s.index, s.data, s.compressed);
      // Replaces the encoded text with the step's own, so that text which is not base64 reaches
      // the service.
      if (s.rawData) chunk["Data"] = s.data;
      rig.deliver(15, chunk);
    }
    EXPECT_EQ(story(*rig.sink, "t1"), c.want) << c.what;
    const std::string dir = rig.tmp / "Downloads/RC";
    EXPECT_FALSE(hasStaging(dir)) << c.what;
    // An empty stored text has two meanings. For the empty file the story starts with "23" and
    // report.txt is read; for the failures it does not, and the folder must hold nothing.
    if (c.stored.empty() && c.want.front() != "23") {
      EXPECT_TRUE(namesIn(dir).empty()) << c.what;
    } else {
      EXPECT_EQ(readFile(dir + "/report.txt"), c.stored) << c.what;
    }
    // Holds for success and failure alike, as an upload that has ended must give its place back.
    EXPECT_EQ(rig.t->uploadsRunning(), 0u) << c.what;
  }
}

TEST(TransferChunks, StoredFileGetsUsualRightsAndANotice) {
  Rig rig;
  const std::string data = patternBytes(400000);
  // 400000 bytes go out as 150000, 150000 and 100000, each under the chunk limit of 153600.
  json h = header("t1", "big.bin", static_cast<std::int64_t>(data.size()), 3);
  h["Sha256"] = sha256Hex(data);
  rig.deliver(14, h);
  rig.deliver(15, chunkJson("t1", 0, data.substr(0, 150000)));
  rig.deliver(15, chunkJson("t1", 1, data.substr(150000, 150000)));
  rig.deliver(15, chunkJson("t1", 2, data.substr(300000)));
  EXPECT_EQ(story(*rig.sink, "t1"), (std::vector<std::string>{"16:0", "16:1", "23", "16:2"}));
  const std::string path = rig.tmp / "Downloads/RC/big.bin";
  EXPECT_EQ(readFile(path), data);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The staging file was 0600, so the rights are widened by the time the file is stored, to what
  // an ordinary new file would get: with a mask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~processUmask());
  // The notice callback adds to the list under this mutex, so reading takes it too.
  std::lock_guard lock(rig.noticeMu);
  EXPECT_EQ(rig.notices, std::vector<std::string>{"Received file: " + path});
}

// ---- names at the target ----

void uploadSmall(Rig& rig, const std::string& id, const std::string& dir, bool overwrite,
                 const std::string& data) {
  // Sends a whole upload as a header and a single chunk, so the data must fit into one chunk. The
  // file name is fixed to report.txt, which randomNamed relies on.
  json h = header(id, "report.txt", static_cast<std::int64_t>(data.size()), 1);
  h["DestinationDirectory"] = dir;
  h["Overwrite"] = overwrite;
  rig.deliver(14, h);
  rig.deliver(15, chunkJson(id, 0, data));
}

// Finds the copies stored beside a taken name: 32 hex digits, a dash and the wanted name. The
// pattern must match the full name, so neither report.txt nor a staging file counts.
std::vector<std::string> randomNamed(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : namesIn(dir))
    if (std::regex_match(n, std::regex(R"([0-9a-f]{32}-report\.txt)"))) out.push_back(n);
  return out;
}

TEST(TransferTarget, ANameClashKeepsBothWithoutOverwriteAndReplacesWithIt) {
  Rig rig;
  TempDir dest;
  writeFile(dest / "report.txt", "old");
  // The name is taken and overwriting is off: the upload still succeeds, the old file keeps its
  // content and the new one gets a random prefix.
  uploadSmall(rig, "t1", dest.path(), false, "new");
  EXPECT_EQ(story(*rig.sink, "t1"), (std::vector<std::string>{"23", "16:0"}));
  EXPECT_EQ(readFile(dest / "report.txt"), "old");
  auto copies = randomNamed(dest.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(dest / copies[0]), "new");

  uploadSmall(rig, "t2", dest.path(), true, "newest");
  EXPECT_EQ(story(*rig.sink, "t2"), (std::vector<std::string>{"23", "16:0"}));
  EXPECT_EQ(readFile(dest / "report.txt"), "newest");
  // The second upload replaced report.txt in place, so there are still just that file and the copy
  // from the first upload.
  EXPECT_EQ(namesIn(dest.path()).size(), 2u);
}

TEST(TransferTarget, AFolderOrLinkAtTheTargetIsNeverWrittenThrough) {
  // Runs the four combinations of folder or link with overwriting on or off. With overwriting the
  // upload fails; without it the upload is stored under a random name. In both cases what stood at
  // the target stays.
  for (bool overwrite : {true, false}) {
    for (bool link : {false, true}) {
      Rig rig;
      TempDir dest, elsewhere;
      writeFile(elsewhere / "victim", "keep");
      // The link points to a file outside the destination, so writing through it would change that
      // file.
      if (link) {
        ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dest / "report.txt").c_str()), 0);
      } else {
        std::filesystem::create_directory(dest / "report.txt");
      }
      uploadSmall(rig, "t1", dest.path(), overwrite, "new");
      const std::string what = std::string(link ? "link" : "folder") +
                               (overwrite ? " with overwrite" : " without overwrite");
      if (overwrite) {
        // The chunk itself was taken and the failure came from the move, so the error is followed
        // by the usual 16.
        EXPECT_EQ(story(*rig.sink, "t1"),
                  (std::vector<std::string>{"24:Failed to save file on host.", "16:0"}))
            << what;
        EXPECT_TRUE(randomNamed(dest.path()).empty()) << what;
      } else {
        EXPECT_EQ(story(*rig.sink, "t1"), (std::vector<std::string>{"23", "16:0"})) << what;
        EXPECT_EQ(randomNamed(dest.path()).size(), 1u) << what;
      }
      // Unchanged content shows that the link was not followed; the check below shows that the
      // link itself was not replaced either.
      EXPECT_EQ(readFile(elsewhere / "victim"), "keep") << what;
      EXPECT_FALSE(hasStaging(dest.path())) << what;
      if (link) {
        EXPECT_TRUE(std::filesystem::is_symlink(dest / "report.txt")) << what;
      } else {
        EXPECT_TRUE(std::filesystem::is_directory(dest / "report.txt")) << what;
      }
    }
  }
}

TEST(TransferTarget, AFileAppearingAtTheLastMomentIsNotReplacedWithoutOverwrite) {
  // Declared before the rig, because the hook writes to it by reference and must not outlive it.
  std::string appeared;
  Rig rig([&](TransfersOptions& o) {
    // Creates the file at the very moment before the move, when a look at the folder made earlier
    // would have found the name free. The move itself must therefore refuse to replace.
    o.beforeMove = [&](const std::string& dir, const std::string& name) {
      appeared = dir + "/" + name;
      writeFile(appeared, "theirs");
    };
  });
  TempDir dest;
  uploadSmall(rig, "t1", dest.path(), false, "mine");
  EXPECT_EQ(story(*rig.sink, "t1"), (std::vector<std::string>{"23", "16:0"}));
  // Confirms that the hook ran and was given the wanted name, without which the test would prove
  // nothing.
  EXPECT_EQ(appeared, dest / "report.txt");
  EXPECT_EQ(readFile(appeared), "theirs");
  auto copies = randomNamed(dest.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(dest / copies[0]), "mine");
}

TEST(TransferTarget, TheDestinationIsCleanedBeforeItIsChecked) {
  Rig rig;
  // Only b is made. The folder "missing" does not exist, so the system could not walk through
  // "missing/../b/" if it were used as given.
  std::filesystem::create_directory(rig.tmp / "b");
  // "missing/.." is resolved by text: the folder checked is the folder written.
  uploadSmall(rig, "t1", rig.tmp / "missing/../b/", false, "x");
  EXPECT_EQ(story(*rig.sink, "t1"), (std::vector<std::string>{"23", "16:0"}));
  EXPECT_EQ(readFile(rig.tmp / "b/report.txt"), "x");
  std::lock_guard lock(rig.noticeMu);
  // The notice carries the cleaned path, without the detour and with a single slash before the
  // name.
  EXPECT_EQ(rig.notices, std::vector<std::string>{"Received file: " + (rig.tmp / "b/report.txt")});
}

// ---- ending early ----

TEST(TransferCancel, ACancelOrErrorFromTheViewerDropsSilently) {
  // 24 is an error and 25 a cancel; coming from the viewer, both end the upload in the same way.
  for (int type : {24, 25}) {
    Rig rig;
    rig.deliver(14, header("t1", "report.txt", 6, 2));
    rig.deliver(15, chunkJson("t1", 0, "abc"));
    rig.deliver(type, json{{"TransferId", "t1"}, {"Reason", "user cancelled"}});
    // Would complete the file if the upload were still known. The story must keep only the 16 of
    // the first chunk: no reply to the cancel and none to this chunk.
    rig.deliver(15, chunkJson("t1", 1, "def"));
    EXPECT_EQ(story(*rig.sink, "t1"), std::vector<std::string>{"16:0"}) << type;
    EXPECT_TRUE(namesIn(rig.tmp / "Downloads/RC").empty()) << type;
  }
}

TEST(TransferCancel, CloseDropsEveryUpload) {
  Rig rig;
  rig.deliver(14, header("t1", "a", 6, 2));
  rig.deliver(14, header("t2", "b", 6, 2));
  EXPECT_EQ(namesIn(rig.tmp / "Downloads/RC").size(), 2u);
  // The rig's destructor calls Close again, so a second call has to be harmless.
  rig.t->Close();
  EXPECT_TRUE(namesIn(rig.tmp / "Downloads/RC").empty());
  EXPECT_EQ(rig.t->uploadsRunning(), 0u);
  rig.deliver(14, header("t3", "c", 6, 2));  // nothing starts after Close
  EXPECT_TRUE(namesIn(rig.tmp / "Downloads/RC").empty());
}

// ---- the janitor ----

TEST(TransferJanitor, DropsAnUploadIdleForMoreThanAMinuteOnly) {
  Rig rig;
  rig.deliver(14, header("t1", "a", 6, 2));
  rig.deliver(14, header("t2", "b", 6, 2));
  rig.clock.advance(50s);
  rig.deliver(15, chunkJson("t2", 0, "abc"));  // progress restarts t2's minute
  rig.clock.advance(10s);
  rig.t->sweepIdle();  // t1 idle exactly 60 s: kept
  EXPECT_EQ(rig.t->uploadsRunning(), 2u);
  rig.clock.advance(1s);
  rig.t->sweepIdle();
  EXPECT_EQ(story(*rig.sink, "t1"), std::vector<std::string>{"24:Transfer timed out."});
  EXPECT_EQ(story(*rig.sink, "t2"), std::vector<std::string>{"16:0"});
  // The staging file left over belongs to t2; the one of t1 went with the timeout.
  EXPECT_EQ(namesIn(rig.tmp / "Downloads/RC").size(), 1u);
  rig.deliver(15, chunkJson("t1", 0, "abc"));  // unknown now: ignored
  EXPECT_EQ(story(*rig.sink, "t1").size(), 1u);
}

TEST(TransferJanitor, RunsOnItsOwnOnTheDrivenClock) {
  // The period runs in real time, while the idle time is measured on the rig's clock, which moves
  // only when the test advances it.
  Rig rig([](TransfersOptions& o) { o.janitorPeriod = 5ms; });
  rig.deliver(14, header("t1", "a", 6, 2));
  // Leaves time for several passes while the driven clock stands still, so the upload must survive
  // them.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.t->uploadsRunning(), 1u);
  rig.clock.advance(61s);
  // The message comes from the janitor's thread, so the test waits for it instead of reading the
  // replies at once.
  ASSERT_TRUE(rig.sink->waitType(24));
  EXPECT_EQ(story(*rig.sink, "t1"), std::vector<std::string>{"24:Transfer timed out."});
  EXPECT_TRUE(namesIn(rig.tmp / "Downloads/RC").empty());
}

// Lets the janitor and the last chunk compete for the same upload. Either may win, but the loser
// must not report a second end.
TEST(TransferJanitor, NeverReportsATimeoutAfterACompletion) {
  Rig rig([](TransfersOptions& o) { o.janitorPeriod = 1ms; });
  std::atomic<bool> running{true};
  std::thread mover([&] {
    while (running) {
      // Four steps already make 80 s, more than the idle minute, so an upload can time out between
      // two of its chunks.
      rig.clock.advance(20s);
      std::this_thread::sleep_for(200us);
    }
  });
  for (int i = 0; i < 60; ++i) {
    const std::string id = "t" + std::to_string(i);
    rig.deliver(14, header(id, "f" + std::to_string(i), 9, 3));
    rig.deliver(15, chunkJson(id, 0, "abc"));
    rig.deliver(15, chunkJson(id, 1, "def"));
    rig.deliver(15, chunkJson(id, 2, "ghi"));
  }
  // The thread uses the rig's clock and must be joined before the rig goes away.
  running = false;
  mover.join();
  // Gives a late timeout the chance to arrive before the replies are counted.
  std::this_thread::sleep_for(20ms);
  int completed = 0, timedOut = 0;
  for (int i = 0; i < 60; ++i) {
    auto s = story(*rig.sink, "t" + std::to_string(i));
    int ends = 0;
    // Counts the replies that end a transfer, a 23 or a 24 with whatever reason; the
    // acknowledgements are left out.
    for (const auto& e : s)
      ends += e == "23" || e.rfind("24:", 0) == 0;
    EXPECT_EQ(ends, 1) << i;  // exactly one end, never a 24 after a 23
    completed += std::count(s.begin(), s.end(), "23");
    timedOut += std::count(s.begin(), s.end(), "24:Transfer timed out.");
  }
  // Also rules out other errors: an upload that failed for another reason would have one end but
  // be missing from this sum.
  EXPECT_EQ(completed + timedOut, 60);
  EXPECT_FALSE(hasStaging(rig.tmp / "Downloads/RC"));
}

TEST(TransferResume, EveryQueryGetsNothingAvailable) {
  Rig rig;
  rig.deliver(53, json{{"TransferId", "t1"}, {"ResumeKey", "k"}});
  auto m = rig.sink->ofType(54);
  ASSERT_EQ(m.size(), 1u);
  // Compares the exact text, so the order of the keys counts too. Zero bytes and chunk 0 mean a
  // start from the beginning, which fits the refusal of a header whose StartChunkIndex is 1.
  EXPECT_EQ(m[0].payload.dump(),
            R"({"TransferId":"t1","ResumeKey":"k","BytesAvailable":0,"NextChunkIndex":0,)"
            R"("PrefixSha256":null})");
}

TEST(TransferDispatch, NothingIsAnsweredWithoutFilePermissionOrWhenNotAdmitted) {
  // Without the permission neither a request for the drives nor an upload gets a reply, not even
  // an error.
  Rig denied([](TransfersOptions& o) { o.link.allowFiles = false; });
  denied.deliver(36, json{{"RequestId", "r"}});
  denied.deliver(14, header("t1", "a", 6, 2));
  EXPECT_TRUE(denied.sink->messages().empty());
  EXPECT_EQ(denied.t->uploadsRunning(), 0u);

  Rig rig;
  rig.deliver(36, json{{"RequestId", "r1"}});
  auto drives = rig.sink->ofType(37);
  ASSERT_EQ(drives.size(), 1u);
  // The drives are the two from the rig's own callback, in the order it gives them.
  EXPECT_EQ(drives[0].payload.dump(), R"({"RequestId":"r1","Drives":["/home/u","/"]})");
  // Changed on a running service: the admission is asked for again later, so the next request goes
  // unanswered and the count stays at 1.
  rig.admitted = false;
  rig.deliver(36, json{{"RequestId", "r2"}});
  EXPECT_EQ(rig.sink->ofType(37).size(), 1u);
  // Malformed messages and host-to-viewer codes are ignored.
  rig.admitted = true;
  rig.t->Handle(R"({"Type":36,"Payload":{"RequestId":"x"}})");
  rig.t->Handle("not json");
  rig.deliver(37, json{{"RequestId", "x"}});
  // The id is a number where a text is expected, so the header is dropped without a 24.
  rig.deliver(14, json{{"TransferId", 5}});
  // The one message is still the answer to r1 from before.
  EXPECT_EQ(rig.sink->messages().size(), 1u);
}

}  // namespace
}  // namespace ov::testing
