// A disk that hangs, for the tests: writes to files, and looks at paths, whose name contains
// "ov-stuck-disk" take OV_STUCK_DISK_MS milliseconds (3000 unless set) before they happen, as
// on a hung network share or a USB stick stuck on dirty pages. Loaded with LD_PRELOAD; where a
// sanitizer's runtime in the program itself owns these names, linked into the program instead.
// The real calls go straight to the kernel, so either way nothing else is in between.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kMarker = "ov-stuck-disk";

void hang() {
  const char* ms = getenv("OV_STUCK_DISK_MS");
  const long wait = ms != nullptr ? atol(ms) : 3000;
  struct timespec d {
    wait / 1000, (wait % 1000) * 1000000
  };
  while (nanosleep(&d, &d) != 0) {
  }
}

bool stuckPath(const char* path) {
  return path != nullptr && strstr(path, kMarker) != nullptr;
}

bool stuckFd(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = static_cast<ssize_t>(syscall(SYS_readlink, link, target, sizeof target - 1));
  if (n <= 0) return false;
  target[n] = '\0';
  return strstr(target, kMarker) != nullptr;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  if (stuckFd(fd)) hang();
  return static_cast<ssize_t>(syscall(SYS_write, fd, buf, n));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (stuckFd(fd)) hang();
  return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buf, n, offset));
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return pwrite(fd, buf, n, offset);
}

int stat(const char* path, struct stat* st) {
  if (stuckPath(path)) hang();
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, 0));
}

int lstat(const char* path, struct stat* st) {
  if (stuckPath(path)) hang();
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}

char* realpath(const char* path, char* resolved) {
  using Real = char* (*)(const char*, char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "realpath"));
  if (stuckPath(path)) hang();
  return real(path, resolved);
}

}  // extern "C"
