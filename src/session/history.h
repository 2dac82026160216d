#pragma once
// The person's record of what technicians did: one line of JSON per session, appended to a file
// that outlives the program (history.jsonl in the state folder). A session owns one
// SessionActivity, which its services tell what moved; the session's ending turns it into one
// record, exactly once, and hands it to the program's HistoryFile. Only names, sizes, counts and
// a short hash prefix are kept: never clipboard content, a password, a token or a code.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::history {

using WallTime = std::chrono::system_clock::time_point;

// Past this size the oldest records are dropped before the next one is appended.
inline constexpr size_t kHistoryLimitBytes = 1u << 20;
// A record lists at most this many files each way; the rest are only counted, so that one
// session's record stays far below the file's limit.
inline constexpr size_t kMaxListedFiles = 100;
// Names, folders, paths, reasons and accounts are cut to this many bytes in a record.
inline constexpr size_t kMaxFieldBytes = 1024;
// Hex digits of a received file's SHA-256 that the record keeps.
inline constexpr size_t kShaPrefixDigits = 12;
// How long a session's ending waits for its record to reach the disk; a disk that hangs longer
// holds only the helper that writes it.
inline constexpr std::chrono::milliseconds kRecordWriteWait{2000};

struct ReceivedFile {
  std::string name;
  std::string folder;
  std::int64_t size = 0;
  std::string sha256;  // the first kShaPrefixDigits lower-case hex digits
};

struct SentFile {
  std::string path;
  std::int64_t size = 0;
};

// What the person allowed, as the session ran with it.
struct Allowed {
  bool control = false;    // keyboard and mouse, not only the picture
  bool clipboard = false;  // copy and paste
  bool files = false;      // browse, upload and download
};

// Clipboard traffic, counted, never kept.
struct ClipboardCounts {
  std::int64_t textsToTechnician = 0;
  std::int64_t textsFromTechnician = 0;
  std::int64_t fileListsToTechnician = 0;
  std::int64_t fileListsFromTechnician = 0;
};

struct SessionRecord {
  WallTime started{};
  WallTime ended{};
  std::string endReason;
  bool attended = true;
  std::string technician;  // the account (attended) or the viewer's identifier (unattended)
  Allowed allowed;
  std::vector<ReceivedFile> received;
  std::vector<SentFile> sent;
  std::int64_t receivedNotListed = 0;
  std::int64_t sentNotListed = 0;
  ClipboardCounts clipboard;
};

// "2027-01-02T17:56:01Z"; whole seconds.
std::string utcText(WallTime t);
std::optional<WallTime> parseUtcText(std::string_view text);

// One record as one line of JSON, with its line feed.
std::string recordLine(const SessionRecord& record);
Result<SessionRecord> parseRecordLine(std::string_view line);

enum class Direction { kToTechnician, kFromTechnician };

// What one session did, filled in by its services while it runs and taken once when it ends.
// Safe to call from any thread; whatever arrives after the record was taken is not counted.
class SessionActivity {
 public:
  SessionActivity(bool attended, std::string technician, WallTime started);
  SessionActivity(const SessionActivity&) = delete;
  SessionActivity& operator=(const SessionActivity&) = delete;

  // A file the technician sent landed at `folder`/`name`.
  void fileReceived(std::string_view name, std::string_view folder, std::int64_t size,
                    std::string_view sha256Hex);
  // A file of this computer reached the technician whole.
  void fileSent(std::string_view path, std::int64_t size);
  void clipboardText(Direction direction);
  void clipboardFiles(Direction direction);
  // Why the session ends; the first reason given wins.
  void noteEnding(std::string_view reason);

  // The record, the first time only (a compare-and-set decides): `allowed` as the session ran,
  // ended now, and `fallbackReason` when no reason was noted. Nothing on later calls.
  std::optional<SessionRecord> take(const Allowed& allowed, WallTime ended,
                                    std::string_view fallbackReason);
  bool taken() const { return taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
  mutable std::mutex mu_;  // guards record_
  SessionRecord record_;
};

// The history file of this user: $XDG_STATE_HOME/ostrane-velloq/history.jsonl, where the state
// folder defaults to ~/.local/state.
std::string defaultHistoryPath();

// Appends records to one history file. Writers of every process take the lock file beside it,
// so the oldest records are dropped (a new file is written beside the old and renamed over it)
// without losing one another's records. A failure is an error value; `record` logs the first
// one of the process and never more.
class HistoryFile {
 public:
  explicit HistoryFile(std::string path, size_t limitBytes = kHistoryLimitBytes,
                       std::chrono::milliseconds writeWait = kRecordWriteWait);

  const std::string& path() const { return path_; }
  // Folder 0700, file 0600, one write() of `line` in append mode; the newest whole records that
  // leave room for it are kept when the file would grow past the limit.
  Error append(std::string_view line) const;
  // append(recordLine(record)) on a helper thread, waited for at most the write wait; a failure,
  // or a disk that did not answer in time, is logged once per process.
  void record(const SessionRecord& record) const;

 private:
  // Drops the oldest whole records of the open file `fd` (`size` bytes) so that `room` more
  // bytes stay within the limit.
  Error trim(int fd, off_t size, size_t room) const;

  const std::string path_;
  const size_t limit_;
  const std::chrono::milliseconds writeWait_;
};

// The records of a history file's text and a note for each line that could not be read.
struct Listing {
  std::vector<SessionRecord> records;
  std::vector<std::string> notes;  // "line N skipped: <why>"
};
Listing readHistory(std::string_view text);

// The records for a person to read: one block per session, times in the local time zone,
// oldest first; every text from outside shown without control characters.
std::string historyTable(const Listing& listing);

// Prints the history at `path` to `out` and its notes to `err`; the exit status: 0, or 1 when
// the file exists but cannot be read.
int printHistory(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace ov::history
