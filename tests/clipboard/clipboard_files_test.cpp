// Copied files over the clipboard: manifest checks and building on temporary trees, the receipt
// folder, and ClipboardSync with the in-memory clipboard and a real transfer service whose
// channels are recorded; the test plays the viewer.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/sync.h"
#include "clipboard/manifest.h"
#include "clipboard_harness.h"
#include "manual_time.h"
#include "transfer/files.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::decoded;
using testing::ManualTime;
using testing::RecordingSink;

// A temporary folder removed with everything in it.
struct Tree {
  std::string root;
  // mkdtemp overwrites the X's of its argument in place, so the template has to sit in a writable
  // string; root then copies the finished path.
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "ov-clipfiles-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  }
  // Owner rights on the root are restored before the removal, since a folder without them cannot
  // be emptied. The error_code overloads report failure without throwing, which matters in a
  // destructor.
  ~Tree() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  std::string operator/(const std::string& rel) const { return root + "/" + rel; }
  // Creates missing parent folders, replaces an existing file and returns the full path, ready to
  // be handed to a copy. The stream is a temporary, so it is closed and its bytes are written
  // before the path is returned.
  std::string file(const std::string& rel, const std::string& bytes = "x") const {
    const std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string folder(const std::string& rel) const {
    fs::create_directories(*this / rel);
    return *this / rel;
  }
};

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails without an exception.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ManifestEntry fileEntry(std::string rel, std::int64_t size) {
  return ManifestEntry{std::move(rel), false, size, 0, "2024-01-01T00:00:00Z"};
}
// The directory flag and the directory attribute are set together, because the two have to agree
// in an entry.
ManifestEntry folderEntry(std::string rel) {
  return ManifestEntry{std::move(rel), true, 0, kAttrDirectory, "2024-01-01T00:00:00Z"};
}

// ---- checking the viewer's manifest ----

TEST(ClipboardManifest, IncomingChecks) {
  constexpr std::int64_t kMiB = 1 << 20;
  // Five files of 100 MiB, each exactly at the limit for one file, add up to exactly 500 MiB, the
  // limit for the whole list. The one-byte extra file added below is therefore wrong only in the
  // total.
  std::vector<ManifestEntry> fiveHundred;
  for (int i = 0; i < 5; i++)
    fiveHundred.push_back(fileEntry("f" + std::to_string(i), 100 * kMiB));
  // 501 different names of one byte each, so neither a repeated path nor a size can be the reason
  // for the refusal.
  std::vector<ManifestEntry> tooMany;
  for (int i = 0; i < 501; i++)
    tooMany.push_back(fileEntry("f" + std::to_string(i), 1));
  auto withOneMore = fiveHundred;
  withOneMore.push_back(fileEntry("extra", 1));

  struct Case {
    const char* name;
    std::string id;
    std::vector<ManifestEntry> entries;
    std::string error;  // empty: accepted
  };
  // Limits are tested in pairs, at the last accepted value and just past it: 128 and 129 id bytes,
  // 9 and 10 path elements, 100 MiB and one byte more. Paths use backslashes as separators, and a
  // name error quotes the single bad element, so d\..\x reports only the two dots.
  const Case cases[] = {
      {"plain", "m1", {folderEntry("d"), fileEntry("d\\a.txt", 3), fileEntry("b", 0)}, ""},
      {"no id", "", {fileEntry("a", 1)}, "invalid file list"},
      {"id of 129 bytes", std::string(129, 'i'), {fileEntry("a", 1)}, "invalid file list"},
      {"id of 128 bytes", std::string(128, 'i'), {fileEntry("a", 1)}, ""},
      {"no entries", "m", {}, "invalid file list"},
      {"501 entries", "m", tooMany, "invalid file list"},
      {"repeated path", "m", {fileEntry("a", 1), fileEntry("a", 2)}, "invalid file list"},
      {"parent element", "m", {fileEntry("d\\..\\x", 1)}, "invalid name \"..\""},
      {"drive prefix", "m", {fileEntry("C:\\x", 1)}, "invalid name \"C:\""},
      {"forward slash", "m", {fileEntry("a/b", 1)}, "invalid name \"a/b\""},
      {"empty element", "m", {fileEntry("a\\\\b", 1)}, "invalid name \"\""},
      {"10 elements",
       "m",
       {fileEntry("1\\2\\3\\4\\5\\6\\7\\8\\9\\10", 1)},
       "path nested too deeply"},
      {"9 elements", "m", {fileEntry("1\\2\\3\\4\\5\\6\\7\\8\\9", 1)}, ""},
      {"260-byte path", "m", {fileEntry(std::string(260, 'a'), 1)}, "invalid path"},
      {"file of 100 MiB", "m", {fileEntry("big", 100 * kMiB)}, ""},
      {"file one byte over", "m", {fileEntry("big", 100 * kMiB + 1)}, "big is larger than 100 MB"},
      {"negative size", "m", {fileEntry("neg", -1)}, "neg is larger than 100 MB"},
      {"500 MiB in all", "m", fiveHundred, ""},
      {"one byte more", "m", withOneMore, "the copied files total more than 500 MB"},
  };
  for (const Case& c : cases) {
    Manifest m{c.id, c.entries, 0};
    // An Error is true when it holds a failure, so an accepted manifest compares as the empty
    // string.
    Error e = validateIncomingManifest(m);
    EXPECT_EQ(e ? e.message() : "", c.error) << c.name;
  }
}

// ---- building from the host's copied paths ----

TEST(ClipboardManifest, BuildingOnTrees) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Tree&)> copy;
    std::vector<std::string> paths;  // relative paths of the entries, in order
    std::string error;
  };
  auto deep = [](const Tree& t, int levels) {
    std::string rel = "top";
    for (int i = 2; i <= levels; i++)
      rel += "/l" + std::to_string(i);
    t.file(rel + "/leaf");
    return std::vector<std::string>{t / "top"};
  };
  const Case cases[] = {
      {"one file",
       [](const Tree& t) { return std::vector<std::string>{t.file("a b%.txt")}; },
       {"a b%.txt"},
       ""},
      {"folder in name order, links inside left out",
       [](const Tree& t) {
         t.file("d/b");
         t.file("d/a/x");
         EXPECT_EQ(symlink((t / "d/b").c_str(), (t / "d/link").c_str()), 0);
         EXPECT_EQ(symlink("/etc", (t / "d/dirlink").c_str()), 0);
         return std::vector<std::string>{t / "d"};
       },
       {"d", "d\\a", "d\\a\\x", "d\\b"},
       ""},
      {"names with a backslash or not UTF-8 left out",
       [](const Tree& t) {
         t.file("d/ok");
         t.file("d/back\\slash");
         t.file("d/bad\xff");
         return std::vector<std::string>{t / "d", t.file("top\\name")};
       },
       {"d", "d\\ok"},
       ""},
      {"a copied link counts as its target",
       [](const Tree& t) {
         t.file("real", "12345");
         EXPECT_EQ(symlink((t / "real").c_str(), (t / "shortcut").c_str()), 0);
         return std::vector<std::string>{t / "shortcut"};
       },
       {"shortcut"},
       ""},
      {"600 files",
       [](const Tree& t) {
         for (int i = 0; i < 600; i++)
           t.file("many/f" + std::to_string(i));
         return std::vector<std::string>{t / "many"};
       },
       {},
       "too many copied files or folders"},
      {"depth 8",
       [&](const Tree& t) { return deep(t, 8); },
       {"top", "top\\l2", "top\\l2\\l3", "top\\l2\\l3\\l4", "top\\l2\\l3\\l4\\l5",
        "top\\l2\\l3\\l4\\l5\\l6", "top\\l2\\l3\\l4\\l5\\l6\\l7", "top\\l2\\l3\\l4\\l5\\l6\\l7\\l8",
        "top\\l2\\l3\\l4\\l5\\l6\\l7\\l8\\leaf"},
       ""},
      {"depth 9",
       [&](const Tree& t) { return deep(t, 9); },
       {},
       "copied folders are nested too deeply"},
      {"too long relative paths left out",
       [](const Tree& t) {
         t.file("p/" + std::string(200, 'a') + "/" + std::string(60, 'b'));
         t.file("p/short");
         return std::vector<std::string>{t / "p"};
       },
       {"p", "p\\" + std::string(200, 'a'), "p\\short"},
       ""},
      {"nothing readable",
       [](const Tree& t) { return std::vector<std::string>{t / "missing"}; },
       {},
       "nothing readable was copied"},
      {"10,000 copied paths, one of them there",
       [](const Tree& t) {
         std::vector<std::string> paths(kMaxCopiedPaths - 1, t / "missing");
         paths.push_back(t.file("here"));
         return paths;
       },
       {"here"},
       ""},
      {"10,001 copied paths refused whole",
       [](const Tree& t) {
         std::vector<std::string> paths(kMaxCopiedPaths, t.file("here"));
         paths.push_back(t.file("one more"));
         return paths;
       },
       {},
       "too many copied paths"},
      {"500 entries exactly",
       [](const Tree& t) {
         for (int i = 0; i < 499; i++)
           t.file("full/f" + std::to_string(i));
         return std::vector<std::string>{t / "full"};
       },
       {},
       ""},
      {"501 entries in a folder with links beside them",
       [](const Tree& t) {
         for (int i = 0; i < 500; i++) {
           t.file("over/f" + std::to_string(i));
           EXPECT_EQ(symlink("/etc", (t / ("over/l" + std::to_string(i))).c_str()), 0);
         }
         return std::vector<std::string>{t / "over"};
       },
       {},
       "too many copied files or folders"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto built = buildClipboardManifest(c.copy(t));
    if (!c.error.empty()) {
      EXPECT_FALSE(built) << c.name;
      if (!built) {
        EXPECT_EQ(built.error().message(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(built) << c.name << ": " << built.error().message();
    std::vector<std::string> rels;
    for (const auto& e : built->manifest.entries)
      rels.push_back(e.relativePath);
    if (!c.paths.empty()) {
      EXPECT_EQ(rels, c.paths) << c.name;
    } else {
      EXPECT_EQ(rels.size(), kMaxManifestEntries) << c.name;
    }
    ASSERT_EQ(built->localPaths.size(), rels.size()) << c.name;
    for (size_t i = 0; i < rels.size(); i++) {
      const auto& e = built->manifest.entries[i];
      EXPECT_EQ(e.isDirectory, built->localPaths[i].empty()) << c.name << " " << rels[i];
      EXPECT_EQ(e.isDirectory, (e.attributes & kAttrDirectory) != 0) << c.name;
    }
    EXPECT_EQ(built->manifest.manifestId.size(), 32u) << c.name;
  }
}

// ---- the receipt root ----

TEST(ClipboardReceiptRoot, OnlyAPrivateFolderOfThisUserIsUsed) {
  Tree t;
  t.file("elsewhere/keep", "precious");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool ok;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, true},
      {"private folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, true},
      {"open to others", [](const std::string& p) { mkdir(p.c_str(), 0755); }, false},
      {"a link to a folder",
       [&](const std::string& p) { EXPECT_EQ(symlink((t / "elsewhere").c_str(), p.c_str()), 0); },
       false},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a new name, so what one case leaves behind cannot affect the next.
    const std::string root = t / ("root" + std::to_string(n++));
    c.make(root);
    Error e = prepareReceiptRoot(root);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << (e ? e.message() : "");
    if (c.ok) {
      // lstat looks at the path itself and not at a link's target. The 0777 mask strips the file
      // type bits, so that just the permissions are compared with 0700.
      struct stat st {};
      ASSERT_EQ(lstat(root.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }
  // One case pointed a link at this folder; refusing it must leave the target's contents alone.
  EXPECT_EQ(readAll(t / "elsewhere/keep"), "precious");
  // The user's id is part of the name, so different users get different folders.
  const std::string name = clipboardReceiptRoot();
  EXPECT_NE(name.find("/OstraneClipboard-" + std::to_string(getuid()) + "-"), std::string::npos);
}

// ---- the service with a real transfer service ----

// A transfer service and a clipboard service share the recorded channels.

struct FilesRig {
  // Members are destroyed in reverse order, so the order here matters: the services at the end
  // hold pointers to the channels and the clock and callbacks into the rig, and all of those have
  // to outlive them. The tree comes first because root is built from it and the services write
  // inside it.
  Tree tmp;
  // Only the path is set here. The folder is not created, so tests can check that a refused
  // manifest leaves it missing or can put something else in its place.
  std::string root = tmp / "receipts";
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<RecordingSink> clipSink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> filesSink = std::make_shared<RecordingSink>();
  Dchan clipChan{"clipboard"};
  Dchan filesChan{"files"};
  ManualTime clock;
  std::atomic<bool> admitted{true};
  std::mutex noticeMu;
  std::vector<std::string> notices;  // guarded by noticeMu
  // The clipboard service records the host's copied files here and the transfer service looks them
  // up when the viewer asks, so both must be given the same object.
  std::shared_ptr<transfer::AnnouncedFiles> announced =
      std::make_shared<transfer::AnnouncedFiles>();
  std::shared_ptr<transfer::Transfers> transfers;
  std::unique_ptr<ClipboardSync> sync;

  // Wires both services to one link, so that admission, channels and notices are common to them.
  // The services are started only after the sinks are attached, so nothing they send goes
  // unrecorded.
  explicit FilesRig(bool allowFiles = true) {
    clipChan.attach(clipSink);
    filesChan.attach(filesSink);
    SessionLink link;
    link.admitted = [this] { return admitted.load(); };
    link.clipboard = &clipChan;
    link.files = &filesChan;
    link.allowClip = true;
    link.allowFiles = allowFiles;
    link.notice = [this](const std::string& text) {
      std::lock_guard lock(noticeMu);
      notices.push_back(text);
    };
    transfer::TransfersOptions o;
    o.link = link;
    o.drives = [] { return std::vector<std::string>{"/"}; };
    o.defaultUploadDir = [this] { return tmp / "uploads"; };
    // Time for the transfer service comes from this clock, which a test moves with advance, so a
    // wait of a minute can be tested in milliseconds.
    o.time = &clock;
    o.janitorPeriod = 1h;
    o.pollSlice = 2ms;
    o.announced = announced;
    transfers = transfer::Transfers::create(std::move(o));
    ClipboardTiming timing;
    timing.poll = 5ms;
    ClipboardFileSharing sharing;
    sharing.announced = announced;
    // The callback owns a reference to the transfer service, which keeps it alive for a receipt in
    // progress. This reference is one of the two that end() expects to remain.
    sharing.fetch = [t = transfers](std::stop_token st, const transfer::ClipboardFileRequest& r) {
      return t->fetchClipboardFile(st, r);
    };
    sharing.receiptRoot = root;
    sync = std::make_unique<ClipboardSync>(clipboard, link, true, allowFiles, timing, sharing);
    sync->Start();
  }
  ~FilesRig() { end(); }
  // Runs from the destructor and also directly from tests, so it may run twice on one rig. After
  // stopping both services it waits, for about 5 s at most, until only the rig and the fetch
  // callback still hold the transfer service; other holders could still be using rig members.
  void end() {
    transfers->Close();
    sync->Stop();
    for (int i = 0; i < 5000 && transfers.use_count() > 2; ++i)
      std::this_thread::sleep_for(1ms);
  }

  // Returns once the clipboard's watcher has taken its starting point and looked again.
  void watching() const { ASSERT_TRUE(clipboard->waitPolls(2)) << "the watcher does not poll"; }

  // Messages of one type on a channel, decoded.
  static std::vector<testing::Decoded> ofType(const RecordingSink& sink, std::int64_t type) {
    std::vector<testing::Decoded> out;
    // A message that cannot be decoded comes back with type 0, so it is skipped when a real
    // message type is asked for.
    for (const auto& m : sink.messages())
      if (auto d = decoded(m); d.type == type) out.push_back(d);
    return out;
  }
  // Counts every matching message since the rig was made, not just new ones. To wait for the
  // second request a caller passes 2, even after having waited for the first. Returns false after
  // 10 s.
  bool waitType(RecordingSink& sink, std::int64_t type, size_t count = 1) {
    return sink.waitFor(
        [&](const std::vector<std::string>& ms) {
          size_t n = 0;
          for (const auto& m : ms)
            n += decoded(m).type == type;
          return n >= count;
        },
        10s);
  }
  std::vector<std::string> noticesNow() {
    std::lock_guard lock(noticeMu);
    return notices;
  }
  // Looks for a part of a notice among all those shown so far, so one that arrived before the call
  // also counts. Gives up after 5000 rounds of 2 ms, roughly 10 s.
  bool waitNotice(const std::string& part) {
    for (int i = 0; i < 5000; i++) {
      for (const auto& n : noticesNow())
        if (n.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Hands the message to the clipboard service on the calling thread, without passing through a
  // channel.
  void viewerSends(std::int64_t type, const json::OrderedJson& payload) {
    sync->Handle(wrap(type, payload));
  }
  // The viewer answers request `fetch` (a decoded 45) with an upload of `bytes` named `name`.
  void upload(const testing::Decoded& fetch, const std::string& name, const std::string& bytes) {
    // The upload carries the request's identifier as its transfer identifier; this is what ties it
    // to the waiting fetch.
    const std::string id = fetch.payload["RequestId"];
    json::OrderedJson h;
    h["TransferId"] = id;
    h["FileName"] = name;
    // The size is that of the bytes really sent, not the one in the manifest, so a test can
    // provoke a mismatch just by passing other bytes.
    h["TotalBytes"] = bytes.size();
    h["TotalChunks"] = 1;
    h["Sha256"] = nullptr;
    h["IsCompressed"] = false;
    h["DestinationDirectory"] = nullptr;
    h["ChunkCompression"] = false;
    h["Overwrite"] = false;
    h["ResumeKey"] = nullptr;
    h["StartChunkIndex"] = 0;
    transfers->Handle(wrap(msg::kFileTransferHeader, h));
    json::OrderedJson c;
    c["TransferId"] = id;
    c["ChunkIndex"] = 0;
    c["Data"] = base64Encode(bytes);
    c["IsCompressed"] = false;
    transfers->Handle(wrap(msg::kFileTransferChunk, c));
  }
  // Every receipt folder in the root.
  std::vector<std::string> receiptFolders() const {
    std::vector<std::string> out;
    // With the error code, a root that does not exist gives an empty list, which tests read as "no
    // receipt folder".
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
      out.push_back(e.path().string());
    return out;
  }
};

json::OrderedJson manifestJson(const std::string& id, const std::vector<ManifestEntry>& entries) {
  return toJson(Manifest{id, entries, 0});
}

TEST(ClipboardFiles, HostCopyIsAnnouncedServedAndWithdrawnBeforeTheNextText) {
  FilesRig rig;
  const std::string file = rig.tmp.file("shared/report 1%.txt", "contents");
  rig.tmp.file("shared/sub/inner", "in");
  rig.watching();
  rig.clipboard->copyFiles({file, rig.tmp / "shared/sub"}, "fallback text");
  ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardFilesAvailable));
  auto announced = FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable)[0].payload;
  const std::string id = announced["ManifestId"];
  ASSERT_EQ(announced["Entries"].size(), 3u);
  EXPECT_EQ(announced["Entries"][0]["RelativePath"], "report 1%.txt");
  EXPECT_EQ(announced["Entries"][0]["Size"], 8);
  EXPECT_EQ(announced["Entries"][1]["RelativePath"], "sub");
  EXPECT_EQ(announced["Entries"][2]["RelativePath"], "sub\\inner");
  EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardData).empty()) << "files, not text";

  // The viewer fetches a file: a download begins under the request's identifier.
  auto fetch = [&](const std::string& requestId, const std::string& manifestId, int index) {
    json::OrderedJson r;
    r["RequestId"] = requestId;
    r["ManifestId"] = manifestId;
    r["EntryIndex"] = index;
    r["SupportsChunkCompression"] = true;
    rig.transfers->Handle(wrap(msg::kClipboardFilesFetchRequest, r));
  };
  fetch("req-file", id, 0);
  ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kFileTransferHeader));
  auto header = FilesRig::ofType(*rig.filesSink, msg::kFileTransferHeader)[0].payload;
  EXPECT_EQ(header["TransferId"], "req-file");
  EXPECT_EQ(header["FileName"], "report 1%.txt");
  EXPECT_EQ(header["TotalBytes"], 8);

  // A folder, an index outside the list, an old manifest: the clipboard has changed.
  fetch("req-folder", id, 1);
  fetch("req-index", id, 3);
  fetch("req-old", "0123", 0);
  ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kFileTransferError, 3));
  for (const auto& e : FilesRig::ofType(*rig.filesSink, msg::kFileTransferError))
    EXPECT_EQ(e.payload["Reason"], "The remote clipboard has changed.") << e.payload.dump();

  // A text copy withdraws the list first, then the text goes.
  rig.clipboard->copyText("next");
  ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardData));
  std::vector<std::int64_t> order;
  for (const auto& m : rig.clipSink->messages())
    order.push_back(decoded(m).type);
  EXPECT_EQ(order,
            (std::vector<std::int64_t>{msg::kClipboardFilesAvailable,
                                       msg::kClipboardFilesInvalidate, msg::kClipboardData}));
  EXPECT_EQ(
      FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesInvalidate)[0].payload["ManifestId"], id);
  EXPECT_EQ(rig.announced->file(id, 0), std::nullopt);
}

TEST(ClipboardFiles, WithFilesOffAFileCopySendsOnlyItsTextAndManifestsAreIgnored) {
  FilesRig rig(/*allowFiles=*/false);
  rig.watching();
  rig.clipboard->copyFiles({rig.tmp.file("a.txt")}, "a.txt");
  ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardData));
  rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson("m", {fileEntry("x", 1)}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable).empty());
  EXPECT_TRUE(FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest).empty());
  EXPECT_EQ(testing::textsOf(rig.clipSink->messages()), std::vector<std::string>{"a.txt"});
}

TEST(ClipboardFiles, ReceivedFilesLandOnTheClipboardTopLevelOnlyAndAreNotAnnouncedBack) {
  FilesRig rig;
  // Keys are entry indexes. Index 0 is the folder, which is created and never requested. The
  // contents are 11 and 9 bytes long, matching the manifest, because a different size would end
  // the receipt.
  std::map<std::int64_t, std::string> bytes = {{1, "inner bytes"}, {2, "top bytes"}};
  std::map<std::int64_t, std::string> names = {{1, "in side.txt"}, {2, "100%.bin"}};
  rig.viewerSends(msg::kClipboardFilesAvailable,
                  manifestJson("m1", {folderEntry("dir"), fileEntry("dir\\in side.txt", 11),
                                      fileEntry("100%.bin", 9)}));
  // The nth upload is sent only after the nth request has been seen, so the loop also works when
  // the host asks for one file at a time.
  for (size_t n = 1; n <= 2; n++) {
    ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kClipboardFilesFetchRequest, n));
    auto f = FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest)[n - 1];
    EXPECT_EQ(f.payload["ManifestId"], "m1");
    EXPECT_EQ(f.payload["SupportsChunkCompression"], true);
    const std::int64_t index = f.payload["EntryIndex"];
    rig.upload(f, names[index], bytes[index]);
  }
  ASSERT_TRUE(rig.waitNotice("2 file(s) copied by the technician are on the clipboard."));
  auto files = rig.clipboard->files();
  ASSERT_TRUE(files);
  // Three entries give two clipboard items, since the inner file comes along with its folder. The
  // items keep the manifest's order.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(transfer::lastElement((*files)[0]), "dir");
  EXPECT_EQ(readAll((*files)[0] + "/in side.txt"), "inner bytes");
  EXPECT_EQ(readAll((*files)[1]), "top bytes");
  const auto notices = rig.noticesNow();
  EXPECT_NE(std::find(notices.begin(), notices.end(),
                      "Receiving files copied by the technician (1 of 2)…"),
            notices.end());
  // Twelve polling intervals pass, enough for the watcher to notice the received files and wrongly
  // announce them as a copy made on the host.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable).empty());
  EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardData).empty());
  for (const auto& n : rig.noticesNow())
    EXPECT_EQ(n.find("Received file"), std::string::npos) << n;
}

TEST(ClipboardFiles, ATopLevelFolderNamedOnlyThroughItsContentsIsPastedOnce) {
  FilesRig rig;
  // There is no entry for "d" itself. The host has to derive the folder from the two paths, create
  // it, and put it on the clipboard once and not once per file.
  rig.viewerSends(msg::kClipboardFilesAvailable,
                  manifestJson("m", {fileEntry("d\\a", 1), fileEntry("d\\b", 1)}));
  for (size_t n = 1; n <= 2; n++) {
    ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kClipboardFilesFetchRequest, n));
    const auto f = FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest)[n - 1];
    // An upload is named by the last path element alone, "a" for d\a; where it goes is decided by
    // the manifest entry.
    rig.upload(f, f.payload["EntryIndex"] == 0 ? "a" : "b", "x");
  }
  ASSERT_TRUE(rig.waitNotice("2 file(s) copied by the technician are on the clipboard."));
  const auto files = rig.clipboard->files();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(transfer::lastElement((*files)[0]), "d");
  EXPECT_EQ(readAll((*files)[0] + "/b"), "x");
}

// One receipt of a one-file manifest, driven to an end by `act` after the host asked.
struct ReceiptCase {
  const char* name;
  std::function<void(FilesRig&, const testing::Decoded& fetch)> act;
  std::string notice;  // the failure notice; empty: silent
  bool cancelSent;     // the host tells the viewer it no longer wants the file (25)
};

TEST(ClipboardFiles, ReceiptsThatEndWithoutFiles) {
  const ReceiptCase cases[] = {
      {"viewer silent for 59 s then past 62 s",
       [](FilesRig& rig, const testing::Decoded&) {
         // The advances add up to 62 s. At 59 s only the progress notice may exist, so the test
         // places the limit between the two points.
         rig.clock.advance(59s);
         std::this_thread::sleep_for(50ms);
         EXPECT_TRUE(rig.noticesNow().size() == 1) << "still waiting at 59 s";
         rig.clock.advance(3s);
       },
       "Files copied by the technician could not be received: the technician's viewer did not "
       "send x.bin",
       false},
      {"upload under another name",
       [](FilesRig& rig, const testing::Decoded& f) { rig.upload(f, "y.bin", "12345"); },
       "Files copied by the technician could not be received: The copied file changed.", false},
      {"upload of another size",
       [](FilesRig& rig, const testing::Decoded& f) { rig.upload(f, "x.bin", "123456"); },
       "Files copied by the technician could not be received: The copied file changed.", false},
      {"viewer's own error",
       [](FilesRig& rig, const testing::Decoded& f) {
         json::OrderedJson e;
         // The error is matched to the fetch by its identifier, and its reason becomes the end of
         // the notice.
         e["TransferId"] = f.payload["RequestId"];
         e["Reason"] = "gone on the viewer";
         rig.transfers->Handle(wrap(msg::kFileTransferError, e));
       },
       "Files copied by the technician could not be received: gone on the viewer", false},
      {"46 with another id, then with an empty one",
       [](FilesRig& rig, const testing::Decoded&) {
         // An identifier that does not match leaves the receipt running, so no cancel may follow.
         // The empty identifier sent next ends whatever receipt is in progress.
         rig.viewerSends(msg::kClipboardFilesInvalidate, json::OrderedJson{{"ManifestId", "zz"}});
         std::this_thread::sleep_for(30ms);
         EXPECT_TRUE(FilesRig::ofType(*rig.filesSink, msg::kFileTransferCancel).empty());
         rig.viewerSends(msg::kClipboardFilesInvalidate, json::OrderedJson{{"ManifestId", ""}});
       },
       "", true},
      {"46 with its own id",
       [](FilesRig& rig, const testing::Decoded&) {
         rig.viewerSends(msg::kClipboardFilesInvalidate, json::OrderedJson{{"ManifestId", "m"}});
       },
       "", true},
      {"session end", [](FilesRig& rig, const testing::Decoded&) { rig.end(); }, "", false},
  };
  for (const ReceiptCase& c : cases) {
    FilesRig rig;
    rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson("m", {fileEntry("x.bin", 5)}));
    ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kClipboardFilesFetchRequest)) << c.name;
    auto fetch = FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest)[0];
    // The receipt folder is made before any bytes arrive, so every ending, even one without an
    // upload, has something to clean up.
    ASSERT_EQ(rig.receiptFolders().size(), 1u) << c.name;
    c.act(rig, fetch);
    if (!c.notice.empty()) {
      EXPECT_TRUE(rig.waitNotice(c.notice)) << c.name;
    }
    // Cleaned up: the receipt folder is gone in every case, and silent ones say nothing more.
    for (int i = 0; i < 2000 && !rig.receiptFolders().empty(); i++)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(rig.receiptFolders().empty()) << c.name;
    // Ending the session first means that notices and cancels are final when they are compared
    // below. In the session end case this is the second call.
    rig.end();
    if (c.notice.empty()) {
      EXPECT_EQ(rig.noticesNow(),
                std::vector<std::string>{"Receiving files copied by the technician (1 of 1)…"})
          << c.name;
    }
    // A cancel is expected only when the viewer withdraws its manifest. After a timeout, a bad
    // upload, the viewer's own error or the session's end, none is sent.
    auto cancels = FilesRig::ofType(*rig.filesSink, msg::kFileTransferCancel);
    EXPECT_EQ(!cancels.empty(), c.cancelSent) << c.name;
    if (!cancels.empty()) {
      EXPECT_EQ(cancels[0].payload["TransferId"], fetch.payload["RequestId"]);
    }
    EXPECT_FALSE(rig.clipboard->files()) << c.name;
  }
}

TEST(ClipboardFiles, RefusedManifestsShowTheirNoticeAndCreateNothing) {
  const std::pair<std::vector<ManifestEntry>, std::string> cases[] = {
      {{fileEntry("a", 1), fileEntry("a", 1)}, "invalid file list"},
      {{fileEntry("..\\etc", 1)}, "invalid name \"..\""},
      {{fileEntry("huge", 200 << 20)}, "huge is larger than 100 MB"},
  };
  for (const auto& [entries, error] : cases) {
    FilesRig rig;
    rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson("m", entries));
    // There is no wait before this check, so the refusal and its notice have to happen within
    // Handle itself.
    EXPECT_EQ(rig.noticesNow(),
              std::vector<std::string>{
                  "Files copied by the technician were not transferred: " + error + "."});
    EXPECT_FALSE(fs::exists(rig.root)) << error;
    EXPECT_TRUE(FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest).empty());
  }
}

TEST(ClipboardFiles, WhatTheViewerPutsOnTheClipboardWithdrawsTheHostsAnnouncement) {
  const std::pair<const char*, std::function<void(FilesRig&)>> cases[] = {
      {"a text",
       [](FilesRig& rig) {
         rig.viewerSends(msg::kClipboardText, json::OrderedJson{{"Text", "from the viewer"}});
       }},
      {"files",
       [](FilesRig& rig) {
         rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson("v", {fileEntry("f", 1)}));
         ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kClipboardFilesFetchRequest));
         rig.upload(FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest)[0], "f",
                    "1");
       }},
  };
  for (const auto& [name, act] : cases) {
    FilesRig rig;
    rig.watching();
    rig.clipboard->copyFiles({rig.tmp.file("host.txt")});
    ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardFilesAvailable)) << name;
    act(rig);
    ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardFilesInvalidate)) << name;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable).size(), 1u) << name;
    EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardData).empty()) << name;
  }
}

TEST(ClipboardFiles, ASecondReceiptRemovesTheFirstEvenOnTheClipboard) {
  FilesRig rig;
  // The number n serves twice: as the count of requests to wait for and as the count of clipboard
  // writes after which the files are in place. It therefore has to rise by one with each call on
  // the same rig.
  auto receive = [&](const std::string& id, size_t n) {
    rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson(id, {fileEntry("f", 2)}));
    EXPECT_TRUE(rig.waitType(*rig.filesSink, msg::kClipboardFilesFetchRequest, n));
    rig.upload(FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest)[n - 1], "f",
               "ok");
    for (int i = 0; i < 5000 && rig.clipboard->writes() < static_cast<int>(n); i++)
      std::this_thread::sleep_for(2ms);
    return *rig.clipboard->files();
  };
  const auto first = receive("m1", 1);
  ASSERT_TRUE(fs::exists(first[0]));
  const auto second = receive("m2", 2);
  EXPECT_NE(first, second);
  // The parent of the received file is the receipt's own folder. It is removed with its contents
  // although its files were still on the clipboard when the second receipt began.
  EXPECT_FALSE(fs::exists(fs::path(first[0]).parent_path()));
  EXPECT_EQ(readAll(second[0]), "ok");
  EXPECT_EQ(rig.receiptFolders().size(), 1u);
}

TEST(ClipboardFiles, AReceiptRootThatIsALinkFailsWithItsNoticeAndDeletesNothing) {
  FilesRig rig;
  rig.tmp.file("victim/keep", "precious");
  // The link has to be in place before the manifest arrives, since the root is prepared only when
  // a receipt begins.
  ASSERT_EQ(symlink((rig.tmp / "victim").c_str(), rig.root.c_str()), 0);
  rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson("m", {fileEntry("f", 1)}));
  EXPECT_TRUE(rig.waitNotice("Files copied by the technician could not be received: "));
  EXPECT_TRUE(rig.waitNotice("is not a private folder of this user"));
  EXPECT_EQ(readAll(rig.tmp / "victim/keep"), "precious");
  EXPECT_EQ(fs::directory_iterator(rig.tmp / "victim")->path().filename(), "keep");
  // The receipt fails before the first file is requested, so the viewer is never asked to send
  // anything.
  EXPECT_TRUE(FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest).empty());
}

TEST(ClipboardFiles, AListOfMoreThanTenThousandPathsWithdrawsAndAnnouncesNothing) {
  FilesRig rig;
  rig.watching();
  rig.clipboard->copyFiles({rig.tmp.file("first.txt")});
  ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardFilesAvailable));
  const std::string first =
      FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable)[0].payload["ManifestId"];
  std::vector<std::string> paths(kMaxCopiedPaths, rig.tmp / "missing");
  paths.push_back(rig.tmp.file("last.txt"));
  rig.clipboard->copyFiles(paths, "the text beside them");
  ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardFilesInvalidate));
  rig.watching();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(
      FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesInvalidate)[0].payload["ManifestId"],
      first);
  EXPECT_EQ(FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable).size(), 1u);
  EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardData).empty());
  EXPECT_EQ(rig.announced->file(first, 0), std::nullopt);
}

// The viewer's text and the viewer's files go on the clipboard at the same time, and the
// watcher looks while one of the writes has returned and the other has not: neither may be
// taken for a copy of the host's.
TEST(ClipboardFiles, OverlappingOwnWritesAreNeverSentBack) {
  struct Case {
    const char* name;
    bool textFirst;     // which write changes the clipboard first
    bool firstReturns;  // the write that changed it first returns first
  };
  const Case cases[] = {
      {"text then files, text returns first", true, true},
      {"text then files, files return first", true, false},
      {"files then text, files return first", false, true},
      {"files then text, text returns first", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesRig rig;
    rig.watching();
    rig.clipboard->holdWrites(true);
    std::jthread text;
    auto writeText = [&] {
      text = std::jthread([&rig] {
        rig.viewerSends(msg::kClipboardText, json::OrderedJson{{"Text", "from the viewer"}});
      });
    };
    auto writeFiles = [&] {
      rig.viewerSends(msg::kClipboardFilesAvailable, manifestJson("m", {fileEntry("f", 1)}));
      ASSERT_TRUE(rig.waitType(*rig.filesSink, msg::kClipboardFilesFetchRequest));
      rig.upload(FilesRig::ofType(*rig.filesSink, msg::kClipboardFilesFetchRequest)[0], "f", "1");
    };
    if (c.textFirst) {
      writeText();
      ASSERT_TRUE(rig.clipboard->waitHeldWrites(1));
      writeFiles();
    } else {
      writeFiles();
      ASSERT_TRUE(rig.clipboard->waitHeldWrites(1));
      writeText();
    }
    auto held = rig.clipboard->waitHeldWrites(2);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 2u);
    const std::uint32_t first = (*held)[0], second = (*held)[1];
    rig.clipboard->releaseWrite(c.firstReturns ? first : second);
    // The watcher looks at least twice while the other write is still out.
    rig.watching();
    rig.watching();
    rig.clipboard->releaseWrite(c.firstReturns ? second : first);
    rig.clipboard->holdWrites(false);
    text.join();
    ASSERT_TRUE(rig.waitNotice("1 file(s) copied by the technician are on the clipboard."));
    rig.watching();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardFilesAvailable).empty());
    EXPECT_TRUE(FilesRig::ofType(*rig.clipSink, msg::kClipboardData).empty());
    EXPECT_EQ(rig.clipboard->writes(), 2);
    // What the host copies next still goes out.
    rig.clipboard->copyText("the host's own");
    ASSERT_TRUE(rig.waitType(*rig.clipSink, msg::kClipboardData));
    EXPECT_EQ(testing::textsOf(rig.clipSink->messages()),
              std::vector<std::string>{"the host's own"});
  }
}

}  // namespace
}  // namespace ov
