// The process keeps its secrets out of core files and away from other processes of its user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frame/startup.h"

namespace ov {
namespace {

TEST(ProcessHardening, NotDumpableAndNoCoreFile) {
  ASSERT_FALSE(hardenProcess());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // What other processes of this user see: the process's /proc files are no longer theirs.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/fd", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
  EXPECT_EQ(core.rlim_max, 0u);
  // The process still names its own open files: the file transfers judge paths by them.
  const std::string self = "/proc/self/exe";
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[0], '/');
  // Hardening twice is harmless.
  EXPECT_FALSE(hardenProcess());
}

}  // namespace
}  // namespace ov
