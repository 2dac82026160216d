#pragma once
// The program's one log file. Each line: local time with milliseconds, a blank, the message,
// CR LF. Lines from different threads never interleave. Without an open file logging does
// nothing. Messages carry texts from the server and the viewer, so every message is written
// escaped (control characters as \r, \n or \xNN: one message is always one line) and cut at
// kMaxLogMessageBytes.

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace ov {

inline constexpr size_t kMaxLogMessageBytes = 512;

// `text` as the log writes it: CR, LF and every other control character (below U+0020, and
// DEL) as \r, \n or \xNN, cut to at most `limit` bytes (never inside a character or an escape)
// with "…" after a cut.
std::string logSafeText(std::string_view text, size_t limit = kMaxLogMessageBytes);

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` write-only, created when missing, truncated, permission bits 0600.
  Error open(const std::string& path);
  void close();
  bool isOpen() const;
  // Appends one line with the current local time in front; the message as logSafeText gives it.
  void writeLine(std::string_view message);

 private:
  mutable std::mutex mu_;  // guards fd_ and every write
  int fd_ = -1;
};

// The local time as "2024-03-05 14:07:09.042".
std::string logTimestamp();

// The process-wide log.
LogFile& processLog();

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  LogFile& log = processLog();
  if (!log.isOpen()) return;
  log.writeLine(format(fmt, args...));
}

}  // namespace ov
