#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/linux/places.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(TransferDrives, FromTheMountTable) {
  const std::string table =
      "/dev/sda2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw,nosuid 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "devpts /dev/pts devpts rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/sda3 /home ext4 rw 0 0\n"
      "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
      "/dev/sdb2 /media/u/tab\\011name ext4 rw 0 0\n"
      "server:/export /mnt/dead nfs4 rw 0 0\n"
      "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
      "/dev/sda4 /home/u ext4 rw 0 0\n"
      "broken line\n";
  std::vector<std::string> asked;
  // The callback plays the probe: it records what it is asked and reports only /mnt/dead as not
  // answering.
  auto drives = drivesFromMountTable(table, "/home/u", [&](const std::string& p) {
    asked.push_back(p);
    return p != "/mnt/dead";
  });
  EXPECT_EQ(drives, (std::vector<std::string>{"/home/u", "/", "/home", "/media/u/My Disk",
                                              "/media/u/tab\tname"}));
  // Home and / are listed without a probe, kernel file systems such as proc are dropped unasked,
  // and the /dev/sdb1 line that occurs twice is probed once.
  EXPECT_EQ(asked, (std::vector<std::string>{"/home", "/media/u/My Disk", "/media/u/tab\tname",
                                             "/mnt/dead"}));
  // \134 is octal for a backslash; \0 lacks three digits and stays as it is.
  EXPECT_EQ(decodeMountField("a\\134b\\0"), "a\\b\\0");
}

TEST(TransferDrives, ADeadMountIsNotWaitedFor) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> probes{0};
  auto hangs = [&](const std::string&) {
    ++probes;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return true;
  };
  EXPECT_FALSE(probeWithin("/mnt/dead-test", 50ms, hangs));
  // While that probe is stuck, the path is left out at once and no second probe starts: with a
  // day to wait, a probe that waited would hold the test until its time-out.
  EXPECT_FALSE(probeWithin("/mnt/dead-test", 24h, hangs));
  EXPECT_EQ(probes.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once the stuck probe returns, the path is probed again.
  auto answers = [](const std::string&) { return true; };
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = probeWithin("/mnt/dead-test", 1s, answers);
    if (!back) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(statvfsWithin("/", 2s));
  EXPECT_FALSE(statvfsWithin("/no/such/mount/point", 2s));
}

TEST(TransferDrives, TheRealListStartsWithHomeAndRoot) {
  LinuxPlaces places;
  auto drives = places.drives();
  ASSERT_GE(drives.size(), 2u);
  EXPECT_EQ(drives[1], "/");
  EXPECT_EQ(places.uploadsDir(), places.downloadsDir() + "/RC");
}

}  // namespace
}  // namespace ov
