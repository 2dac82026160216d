#include "platform/linux/places.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/config.h"
#include "platform/linux/single_instance.h"

namespace ov {
namespace {

TEST(Places, UserDirsAndOsRelease) {
  EXPECT_EQ(downloadDirFromUserDirs("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u"),
            "/home/u/Téléchargements");
  // A value that comes down to the home directory itself, or one that is not absolute, gives an
  // empty string.
  EXPECT_EQ(downloadDirFromUserDirs("XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"), "");
  EXPECT_EQ(downloadDirFromUserDirs("XDG_DOWNLOAD_DIR=\"relative\"\n", "/home/u"), "");
  EXPECT_EQ(prettyNameFromOsRelease("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
}

TEST(Places, XdgVariablesAndFixedFiles) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  ::setenv("TMPDIR", "/scratch", 1);
  LinuxPlaces places;
  EXPECT_EQ(settingsPath(places), "/data/home/Ostrane/Velloq/host.dat");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(logFilePath(places), "/scratch/ostrane-velloq-" + std::to_string(::geteuid()) + ".log");
  ::setenv("XDG_DATA_HOME", "relative/not/used", 1);
  EXPECT_NE(places.dataDir(), "relative/not/used");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("TMPDIR");
  EXPECT_NE(places.osDescription().find("(Velloq for Linux)"), std::string::npos);
}

TEST(SingleInstance, SecondClaimAsksTheFirst) {
  // The process id keeps test runs that go on at the same time out of each other's lock and
  // socket.
  std::string dir = ::testing::TempDir() + "/ov-si-" + std::to_string(getpid());
  ::mkdir(dir.c_str(), 0700);
  LinuxSingleInstance first(dir, "ostrane-velloq-:99");
  ASSERT_TRUE(first.claim());
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  first.setOnCodeRequested([&] {
    // The request may arrive on another thread, so the counter changes under the same mutex that
    // the wait below holds while it reads it.
    std::lock_guard lock(mu);
    ++requests;
    cv.notify_all();
  });
  {
    LinuxSingleInstance second(dir, "ostrane-velloq-:99");
    EXPECT_FALSE(second.claim());
  }
  std::unique_lock lock(mu);
  // The predicate covers a request that came in before the wait began, when its notification would
  // have gone unheard.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return requests == 1; }));
  struct stat st {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
  // 0077 masks the group and other bits: mode 0600 gives 0, while 0644 would give 0044 and fail.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is private to the user";
}

TEST(SingleInstance, LockThatCannotBeCreatedNeverBlocksTheStart) {
  LinuxSingleInstance nowhere("/nonexistent-dir-for-test", "x");
  // A lock that cannot be made counts as a won claim, not as a sign of another instance.
  EXPECT_TRUE(nowhere.claim());
}

}  // namespace
}  // namespace ov
