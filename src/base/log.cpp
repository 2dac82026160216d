#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ov {

std::string logSafeText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escaped[5];
    std::string_view piece;
    size_t consumed = 1;
    if (c == '\r') {
      piece = "\\r";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      piece = std::string_view(escaped, 4);
    } else {
      // A character's bytes stay together: the lead byte and its continuation bytes.
      if (c >= 0xc0) {
        while (i + consumed < text.size() && consumed < 4 &&
               (static_cast<unsigned char>(text[i + consumed]) & 0xc0) == 0x80)
          ++consumed;
      }
      piece = text.substr(i, consumed);
    }
    if (out.size() + piece.size() > limit) {
      out += "\u2026";
      break;
    }
    out += piece;
    i += consumed;
  }
  return out;
}

LogFile::~LogFile() {
  close();
}

Error LogFile::open(const std::string& path) {
  // The log lives in a temporary folder that other users may share: a link at its place is not
  // followed, a named pipe there is not waited on, and only this user's own regular file is
  // emptied and written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errorf("open log %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return errorf("open log %s: not a regular file of this user", path);
  }
  if (::ftruncate(fd, 0) != 0) {
    Error e = errorf("open log %s: %s", path, std::strerror(errno));
    ::close(fd);
    return e;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // An existing file keeps its old mode on open; the log is private to this user.
  ::fchmod(fd, 0600);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void LogFile::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogFile::isOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void LogFile::writeLine(std::string_view message) {
  std::string line = logTimestamp();
  line += ' ';
  line += logSafeText(message);
  line += "\r\n";
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string logTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms.count()));
  return buf;
}

LogFile& processLog() {
  static LogFile log;
  return log;
}

}  // namespace ov
