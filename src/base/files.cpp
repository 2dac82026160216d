/*
 * Wraps POSIX file calls so that failures come back as Error values naming the step and the path.
 * For ENOENT, fileError hangs a sentinel under the error, which isNotFound finds by identity
 * through the chain of causes. Replacing a file goes through a synced temporary, a rename and a
 * sync of the folder, in that order.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace ov {
namespace {

// write may take only part of the data, so the loop drops what was written and goes on; a call
// interrupted by a signal is repeated.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

const Error& notFoundError() {
  static const Error sentinel("no such file or directory");
  return sentinel;
}

bool isNotFound(const Error& err) {
  return err.is(notFoundError());
}

Error fileError(std::string_view op, const std::string& path, int errnoValue) {
  std::string text = format("%s %s: %s", op, path, std::strerror(errnoValue));
  if (errnoValue == ENOENT) return Error::wrap(std::move(text), notFoundError());
  return Error(std::move(text));
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason for the failed read is kept first.
      int saved = errno;
      ::close(fd);
      return fileError("read", path, saved);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return Error("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", path, ENOTDIR);
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
  // "/a/b" and "/a/b/c" are made.
  std::string parent = parentFolder(path);
  if (parent != path) {
    if (Error e = makeFolders(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fileError("mkdir", path, errno);
  return {};
}

Error makePrivateFolder(const std::string& path, mode_t mode) {
  if (Error e = makeFolders(path, mode)) return e;
  // The umask can cut the mode given to mkdir, and an existing folder keeps its old rights, so the
  // mode is set outright.
  if (::chmod(path.c_str(), mode) != 0) return fileError("chmod", path, errno);
  return {};
}

Error writeFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted write may have other rights or be a link: start afresh.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fileError("remove", tmp, errno);
  // O_EXCL makes the open fail if something has taken the name since the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", tmp, errno);
  Error err;
  // The umask may have removed bits from the mode passed to open.
  if (::fchmod(fd, mode) != 0) {
    err = fileError("chmod", tmp, errno);
  } else if (Error w = writeAll(fd, data)) {
    err = Error("write " + tmp + ": " + w.message());
  } else if (::fsync(fd) != 0) {
    err = fileError("sync", tmp, errno);
  }
  if (::close(fd) != 0 && !err) err = fileError("close", tmp, errno);
  // The temporary lies in the same folder, so the rename swaps the whole file in at once and a
  // reader opening the path gets the old contents or the new.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = fileError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return syncFolder(parentFolder(path));
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fileError("remove", path, errno);
}

Error syncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = fileError("sync", path, errno);
  ::close(fd);
  return err;
}

std::string parentFolder(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips repeated slashes: "/a//b/" gives "/a", while "b" gives "." and "/b" gives "/".
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

}  // namespace ov
