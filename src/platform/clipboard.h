#pragma once
// The desktop's clipboard as the clipboard service sees it: a cheap change counter, plain text,
// and lists of copied files. One object serves the whole program, so that what it wrote stays
// pasteable after the session that wrote it has ended.
//
// Implementations are safe to call from any thread. Reads never wait on the current owner for
// long (about a second without progress), and serving other programs never waits on a read.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace ov {

// The most paths one copy of files is taken with. Readers stop after one more, so that a longer
// list shows as too long instead of being cut to a part that looks whole.
inline constexpr size_t kMaxClipboardPaths = 10000;

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // A counter raised on every change of the clipboard's owner, ours included.
  virtual std::uint32_t sequence() = 0;
  // Whether the desktop tells the backend of every change as it happens, so that waitForChange
  // returns at once; otherwise the counter is only right when looked at, now and then.
  virtual bool tellsChanges() { return false; }
  // Waits until the counter differs from `seen` (heard of at once where the backend is told of
  // changes), `limit` has passed or `stop` was requested; true when it differs.
  virtual bool waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) {
    sleepFor(stop, limit);
    return sequence() != seen;
  }

  // The current text as UTF-8 (invalid sequences become U+FFFD); nothing when the clipboard
  // offers no text or its owner does not deliver it.
  virtual std::optional<std::string> readText() = 0;
  // Puts `text` on the clipboard. Returns the change counter that includes this write's own
  // change, so that the caller can recognise it.
  virtual Result<std::uint32_t> writeText(std::string_view text) = 0;

  // The absolute paths of copied files and folders, in clipboard order; nothing when the
  // clipboard holds no local file (a list of web links is not a file list). At most
  // kMaxClipboardPaths + 1 of them.
  virtual std::optional<std::vector<std::string>> readFiles() = 0;
  // Puts a list of absolute paths on the clipboard as copied (not cut) files; returns the
  // change counter as writeText does.
  virtual Result<std::uint32_t> writeFiles(const std::vector<std::string>& paths) = 0;
};

// The change counter of a backend that hears of every change, with the wait for the next one.
class ClipboardChanges {
 public:
  std::uint32_t value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Counts one change and wakes the waiters; the counter then.
  std::uint32_t raise() {
    std::uint32_t now;
    {
      std::lock_guard lock(mu_);
      now = ++value_;
    }
    changed_.notify_all();
    return now;
  }
  // Ends every wait, e.g. when the backend stops hearing of changes.
  void wakeAll() {
    {
      std::lock_guard lock(mu_);
      woken_++;
    }
    changed_.notify_all();
  }
  bool waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) {
    std::unique_lock lock(mu_);
    const std::uint64_t woken = woken_;
    changed_.wait_for(lock, stop, limit, [&] { return value_ != seen || woken_ != woken; });
    return value_ != seen;
  }

 private:
  mutable std::mutex mu_;  // guards value_ and woken_
  std::condition_variable_any changed_;
  std::uint32_t value_ = 0;
  std::uint64_t woken_ = 0;
};

}  // namespace ov
