// Building the manifest of copied files over folders that answer slowly or never: a folder is
// read only as far as the entries still allowed, and a build stuck on a hung mount does not hold
// the session's ending. The program carries a stand-in for the hung mount (path_stall_shim.c).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sync.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/manifest.h"
#include "clipboard_harness.h"
#include "path_stall_shim.h"
#include "transfer/files.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::decoded;
using testing::RecordingSink;

struct Tree {
  std::string root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "ov-hungpaths-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  }
  ~Tree() {
    ov_release_stalled_paths();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string operator/(const std::string& rel) const { return root + "/" + rel; }
  void files(const std::string& folder, int count) const {
    fs::create_directories(*this / folder);
    for (int i = 0; i < count; i++)
      std::ofstream(*this / (folder + "/f" + std::to_string(i))) << "x";
  }
};

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(ClipboardManifestBudget, AFolderIsReadOnlyAsFarAsTheEntriesAllowed) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> make;
  };
  const Case cases[] = {
      {"one folder of 3,000 files", [](const Tree& t) { t.files("copied", 3000); }},
      {"two folders of 2,000 files each",
       [](const Tree& t) {
         t.files("copied/a", 2000);
         t.files("copied/b", 2000);
       }},
      {"a folder of 400 files, then one of 3,000",
       [](const Tree& t) {
         t.files("copied/a", 400);
         t.files("copied/b", 3000);
       }},
  };
  for (const Case& c : cases) {
    Tree t;
    c.make(t);
    const long before = ov_folder_entries_read();
    auto built = buildClipboardManifest({t / "copied"});
    const long read = ov_folder_entries_read() - before;
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().message(), "too many copied files or folders") << c.name;
    // Each entry allowed, one past them, and each folder's "." and "..".
    EXPECT_LE(read, static_cast<long>(kMaxManifestEntries) + 1 + 3 * 2) << c.name;
  }
}

// A clipboard service with copied files on, whose viewer never fetches.
struct HungRig {
  Tree tree;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Dchan chan{"clipboard"};
  std::unique_ptr<ClipboardSync> sync;

  HungRig() {
    chan.attach(sink);
    SessionLink link;
    link.admitted = [] { return true; };
    link.clipboard = &chan;
    link.allowClip = true;
    link.allowFiles = true;
    ClipboardFileSharing sharing;
    sharing.announced = std::make_shared<transfer::AnnouncedFiles>();
    sharing.fetch = [](std::stop_token, const transfer::ClipboardFileRequest&) {
      return Error("no viewer here");
    };
    sharing.receiptRoot = tree / "receipts";
    ClipboardTiming timing;
    timing.poll = std::chrono::milliseconds(5);
    sync = std::make_unique<ClipboardSync>(clipboard, link, true, true, timing, sharing);
    sync->Start();
  }
  ~HungRig() {
    ov_release_stalled_paths();
    sync->Stop();
  }
  size_t announcements() const {
    size_t n = 0;
    for (const auto& m : sink->messages())
      n += decoded(m).type == msg::kClipboardFilesAvailable;
    return n;
  }
};

TEST(ClipboardFilesOnAHungMount, TheEndingDoesNotWaitForAManifestStuckOnADeadPath) {
  struct Case {
    const char* name;
    std::string stalled;  // under the tree
  };
  const Case cases[] = {
      {"the copied folder itself", "mount"},
      {"a folder inside it", "mount/share/inner"},
  };
  for (const Case& c : cases) {
    HungRig rig;
    rig.tree.files("mount/share/inner", 3);
    rig.tree.files("mount/share", 2);
    ASSERT_TRUE(rig.clipboard->waitPolls(2)) << c.name;
    ov_stall_paths_under((rig.tree / c.stalled).c_str());
    rig.clipboard->copyFiles({rig.tree / "mount/share"});
    ASSERT_TRUE(waitUntil([] { return ov_stalled_calls() > 0; })) << c.name << ": never stalled";

    Signal stopped;
    std::jthread ending([&] {
      rig.sync->Stop();
      stopped.raise();
    });
    EXPECT_TRUE(stopped.waitFor(std::chrono::seconds(10)))
        << c.name << ": the ending waited for the hung mount";
    // The mount answers at last: the abandoned build ends and nothing reaches the viewer.
    ov_release_stalled_paths();
    ending.join();
    EXPECT_TRUE(waitUntil([] { return ov_stalled_calls() == 0; })) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.announcements(), 0u) << c.name;
  }
}

TEST(ClipboardFilesOnAHungMount, AMountThatAnswersLateIsStillAnnounced) {
  HungRig rig;
  rig.tree.files("mount/share", 2);
  ASSERT_TRUE(rig.clipboard->waitPolls(2));
  ov_stall_paths_under((rig.tree / "mount").c_str());
  rig.clipboard->copyFiles({rig.tree / "mount/share"});
  ASSERT_TRUE(waitUntil([] { return ov_stalled_calls() > 0; }));
  ov_release_stalled_paths();
  ASSERT_TRUE(rig.sink->waitFor(
      [](const std::vector<std::string>& ms) {
        for (const auto& m : ms)
          if (decoded(m).type == msg::kClipboardFilesAvailable) return true;
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(rig.announcements(), 1u);
}

}  // namespace
}  // namespace ov
