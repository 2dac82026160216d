// A listing reads size and time only of the entries its reply carries: seen by counting, at link
// time, the fstatat calls made inside the listed folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The folder whose lookups are counted, by device and inode, while gWatching is set.
std::atomic<bool> gWatching{false};
std::atomic<dev_t> gWatchedDev{0};
std::atomic<ino_t> gWatchedIno{0};
std::atomic<int> gLookups{0};

bool isWatched(int dirFd) {
  if (!gWatching.load() || dirFd < 0) return false;
  struct stat st {};
  if (syscall(SYS_newfstatat, dirFd, "", &st, AT_EMPTY_PATH) != 0) return false;
  return st.st_dev == gWatchedDev.load() && st.st_ino == gWatchedIno.load();
}

}  // namespace

extern "C" int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  if (path[0] != '\0' && path[0] != '/' && isWatched(dirFd)) gLookups += 1;
  return static_cast<int>(syscall(SYS_newfstatat, dirFd, path, st, flags));
}

namespace ov::testing {
namespace {

TEST(TransferBrowseDetails, OnlyTheEntriesThatFitAreLookedAt) {
  Rig rig;
  const std::string big = rig.tmp / "big";
  std::filesystem::create_directory(big);
  const int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = big + "/file-" + std::to_string(i) + ".txt";
    close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
  // Links need a look to tell a folder from a file, so they are counted apart.
  const int kLinks = 50;
  for (int i = 0; i < kLinks; ++i)
    ASSERT_EQ(symlink("file-1.txt", (big + "/link-" + std::to_string(i)).c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  gWatchedDev = st.st_dev;
  gWatchedIno = st.st_ino;
  gLookups = 0;
  gWatching = true;
  rig.deliver(34, json{{"RequestId", "b"}, {"Path", big}});
  ASSERT_TRUE(rig.sink->waitType(35, 1, 60000ms));
  gWatching = false;
  const json reply = rig.sink->ofType(35).front().payload;
  ASSERT_TRUE(reply["Success"].get<bool>());
  const int shown = static_cast<int>(reply["Entries"].size());
  EXPECT_EQ(reply["Error"], "Only the first " + std::to_string(shown) + " of " +
                                std::to_string(kFiles + kLinks) +
                                " items are shown in this folder.");
  // One look for each link's kind, one for each entry shown and one for the entry that did not
  // fit: never one for each of the 20,000.
  EXPECT_EQ(gLookups.load(), kLinks + shown + 1) << shown << " shown";
  EXPECT_LT(shown, 1000);
}

}  // namespace
}  // namespace ov::testing
