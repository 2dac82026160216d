/*
 * Puts a program file at the install path without exposing a half-written one under that name. The
 * source is opened once and compared with the target by identity. If they differ, its bytes go
 * into a sibling file that is flushed and then renamed over the target, after which the folder is
 * synced. Errors before the rename leave the old target as it was.
 */
#include "unattended/program_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "frame/config.h"
#include "unattended/settings.h"

namespace ov {
namespace {

// A failed stat counts as "not the same", so a first install, where the target does not exist yet,
// goes on to copy.
bool sameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

Error copyBytes(int from, int to, const std::string& toPath) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", "program", errno);
    if (n == 0) return {};
    // write may take less than it was given: of 65536 bytes read, 40000 written leave 25536 for
    // the next pass.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fileError("write", toPath, errno);
      off += w;
    }
  }
}

// Writes the fresh copy beside the target; on failure nothing is left behind.
Error writeNewCopy(int from, const std::string& newPath) {
  // A leftover from an interrupted install is replaced, never reused.
  if (::unlink(newPath.c_str()) != 0 && errno != ENOENT) return fileError("remove", newPath, errno);
  // O_EXCL makes the open fail if the name reappeared after the unlink, so the bytes never go into
  // a file made by someone else.
  int to = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (to < 0) return fileError("open", newPath, errno);
  Error err;
  // The mode given to open is narrowed by the umask; fchmod sets it exactly.
  if (::fchmod(to, 0700) != 0) err = fileError("chmod", newPath, errno);
  if (!err) err = copyBytes(from, to, newPath);
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (!err && ::fsync(to) != 0) err = fileError("sync", newPath, errno);
  // The descriptor is closed on every path, but a close error is kept only when nothing failed
  // earlier.
  if (::close(to) != 0 && !err) err = fileError("close", newPath, errno);
  if (err) ::unlink(newPath.c_str());
  return err;
}

}  // namespace

Result<std::string> installProgram(const Places& places, const std::string& source) {
  const std::string target = programCopyPath(places);
  int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return fileError("open", source, errno);
  if (sameFile(from, target)) {
    ::close(from);
    return target;
  }
  Error err = makePrivateFolder(installDir(places), 0700);
  const std::string newPath = target + ".new";
  if (!err) err = writeNewCopy(from, newPath);
  ::close(from);
  if (err) return err;
  if (::rename(newPath.c_str(), target.c_str()) != 0) {
    Error cause = fileError("rename", newPath, errno);
    ::unlink(newPath.c_str());
    return errorf("could not replace %s (is another copy running?): %w", target, cause);
  }
  // Makes the rename itself durable. An error here comes after the new copy is already in place.
  if (Error e = syncFolder(installDir(places))) return e;
  return target;
}

}  // namespace ov
