// The order of the calls that make an upload durable, seen by wrapping fsync and the renames at
// link time: the staging file reaches the disk before it gets its final name.

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::mutex gCallsMu;  // guards gCalls
std::vector<std::string> gCalls;

// The kernel shows each open descriptor as a link under /proc/self/fd, so reading that link gives
// the file's path at that moment; a failed read gives an empty string.
std::string pathOfFd(int fd) {
  char buf[4096] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void note(std::string call) {
  std::lock_guard lock(gCallsMu);
  gCalls.push_back(std::move(call));
}

}  // namespace

// Goes straight to the system call, since calling fsync by name here would recurse. The call is
// noted before it runs, and its result and errno reach the caller unchanged.
extern "C" int fsync(int fd) {
  note("fsync " + pathOfFd(fd));
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  note(std::string("rename ") + oldpath + " " + newpath);
  return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

// Same system call with flags 0, so either wrapper leaves the same kind of note.
extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  note(std::string("rename ") + oldpath + " " + newpath);
  return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0));
}

namespace ov::testing {
namespace {

TEST(TransferDurability, TheStagingFileIsFlushedBeforeItsRename) {
  for (bool overwrite : {false, true}) {
    Rig rig;
    json h = header("t1", "report.txt", 3, 1);
    h["Overwrite"] = overwrite;
    rig.deliver(14, h);
    // Only the header has arrived, so the one name in the folder is the staging file.
    const std::string staging = *namesIn(rig.tmp / "Downloads/RC").begin();
    {
      std::lock_guard lock(gCallsMu);
      // Drops the notes from the setup, so that what is found later comes from the chunk.
      gCalls.clear();
    }
    rig.deliver(15, chunkJson("t1", 0, "abc"));
    ASSERT_EQ(readFile(rig.tmp / "Downloads/RC/report.txt"), "abc");
    std::vector<std::string> calls;
    {
      std::lock_guard lock(gCallsMu);
      calls = gCalls;
    }
    const std::string flushed = "fsync " + (rig.tmp / "Downloads/RC/" + staging);
    // The names are bare because the note holds the paths as passed, relative to a directory
    // descriptor.
    const std::string renamed = "rename " + staging + " report.txt";
    auto f = std::find(calls.begin(), calls.end(), flushed);
    auto r = std::find(calls.begin(), calls.end(), renamed);
    ASSERT_NE(f, calls.end()) << overwrite;
    ASSERT_NE(r, calls.end()) << overwrite;
    EXPECT_LT(f - calls.begin(), r - calls.begin()) << overwrite;
  }
}

}  // namespace
}  // namespace ov::testing
