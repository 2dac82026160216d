// The program's log file at its place: the user's runtime folder, else the temporary folder
// ($TMPDIR/ostrane-velloq-<uid>.log), a folder other users may share: what stands there already
// is written only when it is this user's own regular file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/log.h"
#include "frame/config.h"
#include "no_skips.h"
#include "platform/linux/places.h"

namespace ov {
namespace {

class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/ov-log-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// The log's path as the program finds it, with $TMPDIR pointing at `tmp` and $XDG_RUNTIME_DIR
// at `runtime` (unset when empty).
std::string logPathIn(const std::string& tmp, const std::string& runtime = "") {
  ::setenv("TMPDIR", tmp.c_str(), 1);
  if (runtime.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  std::string path = logFilePath(LinuxPlaces());
  ::unsetenv("TMPDIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  return path;
}

std::string sharedName() {
  return "/ostrane-velloq-" + std::to_string(::geteuid()) + ".log";
}

// The log goes to the runtime folder only when that is this user's private folder; else to the
// temporary folder under a name with the user's id.
TEST(LogFilePlace, RuntimeFolderWhenItIsOursElseTheUsersNameInTmp) {
  Scratch dir;
  const std::string tmp = dir.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string own = folder("run", 0700);
  const std::string open = folder("open", 0755);
  const std::string shared = folder("shared", 01777);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  struct Case {
    std::string runtime, want;
  } cases[] = {
      {own, own + "/ostrane-velloq.log"},   {"", tmp + sharedName()},
      {open, tmp + sharedName()},           {shared, tmp + sharedName()},
      {link, tmp + sharedName()},           {dir.path() + "/missing", tmp + sharedName()},
      {"relative/run", tmp + sharedName()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logPathIn(tmp, c.runtime), c.want) << c.runtime;
}

// Whatever was planted at the log's place keeps its content, and the program runs without a log.
TEST(LogFilePlace, WhatIsPlantedThereIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& target)> plant;
    bool targetExists;
  };
  const Case cases[] = {
      {"a link to a file",
       [](const std::string& log, const std::string& target) {
         writeText(target, "precious\n", 0644);
         ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
       },
       true},
      {"a link to nothing",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
       },
       false},
      {"a link to a link to a file",
       [](const std::string& log, const std::string& target) {
         writeText(target, "precious\n", 0644);
         std::string hop = target + ".hop";
         ASSERT_EQ(::symlink(target.c_str(), hop.c_str()), 0);
         ASSERT_EQ(::symlink(hop.c_str(), log.c_str()), 0);
       },
       true},
      // Nobody reads it: opening it for writing must not wait for a reader.
      {"a named pipe",
       [](const std::string& log, const std::string&) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string log = logPathIn(dir.path());
    ASSERT_EQ(log, dir.path() + sharedName());
    const std::string target = dir.path() + "/victim";
    c.plant(log, target);

    LogFile file;
    Error e = file.open(log);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("open log " + log), std::string::npos) << e.message();
    EXPECT_FALSE(file.isOpen());
    file.writeLine("must go nowhere");

    struct stat st {};
    if (!c.targetExists) {
      EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link's target was created";
      continue;
    }
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readText(target), "precious\n");
  }
}

// The user's own earlier log is the one case that is reused: emptied and made private.
TEST(LogFilePlace, AnEarlierLogOfThisUserIsStartedAfresh) {
  Scratch dir;
  const std::string log = logPathIn(dir.path());
  writeText(log, "old run\n", 0644);
  LogFile file;
  ASSERT_FALSE(file.open(log));
  file.writeLine("new run");
  file.close();
  std::string text = readText(log);
  EXPECT_EQ(text.find("old run"), std::string::npos);
  EXPECT_NE(text.find(" new run\r\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// In a shared temporary folder another user may leave a file anyone can write at the log's
// place; the program does not empty it or write its log into it.
TEST(LogFilePlace, AnotherUsersFileIsNotWritten) {
  // CI runs as root; elsewhere a user who is not root skips it.
  if (::geteuid() != 0)
    OV_SKIP_OR_FAIL("this test hands a file to the user nobody (65534), which takes root");
  Scratch dir;
  const std::string log = logPathIn(dir.path());
  writeText(log, "someone else's\n", 0666);
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  LogFile file;
  Error e = file.open(log);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("open log " + log), std::string::npos) << e.message();
  file.writeLine("must go nowhere");
  EXPECT_EQ(readText(log), "someone else's\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace ov
