#pragma once
// An in-memory clipboard for tests. Tests play the other programs of the desktop with
// `copyText` and `copyFiles`, which change the owner like a real copy does, and can make the
// clipboard refuse writes or hold them. Every look at the change counter is counted, so that a test
// can wait until a watcher has looked again instead of guessing how long that takes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"

namespace ov {

class FakeClipboard : public Clipboard {
 public:
  std::uint32_t sequence() override;
  std::optional<std::string> readText() override;
  Result<std::uint32_t> writeText(std::string_view text) override;
  std::optional<std::vector<std::string>> readFiles() override;
  Result<std::uint32_t> writeFiles(const std::vector<std::string>& paths) override;

  // Another program copies: a text, or files (optionally with a text beside them).
  void copyText(std::string text);
  void copyFiles(std::vector<std::string> paths, std::optional<std::string> text = std::nullopt);
  // While set, writes fail with `error` and change nothing.
  void failWrites(Error error);
  // While holding, a write changes the clipboard and raises the counter as usual, then does not
  // return until released: the moment between a write's change and its caller learning its
  // number, which a watcher may look into.
  void holdWrites(bool hold);
  // The counters of the writes held now, in the order they were made; waits until there are
  // `count` of them (nothing after `limit`).
  std::optional<std::vector<std::uint32_t>> waitHeldWrites(
      size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;
  // Lets the held write that raised the counter to `seq` return.
  void releaseWrite(std::uint32_t seq);

  // What is on the clipboard now, and how many writes this program made.
  std::optional<std::string> text() const;
  std::optional<std::vector<std::string>> files() const;
  int writes() const;

  // How often `sequence` has been called so far.
  std::uint64_t polls() const;
  // Waits until `sequence` has been called `more` times after this call began; false when that
  // did not happen within `limit`. A watcher that polls, looks and then acts on what it saw has
  // acted on every change made before this call once it returns true for `more` = 2; for
  // `more` = 1 it has at least taken its starting point.
  bool waitPolls(std::uint64_t more,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;

 private:
  std::uint32_t returnWhenReleased(std::unique_lock<std::mutex>& lock, std::uint32_t seq);

  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable polled_;
  std::uint64_t polls_ = 0;
  std::uint32_t seq_ = 1;
  std::optional<std::string> text_;
  std::optional<std::vector<std::string>> files_;
  Error failure_;
  int writes_ = 0;
  bool hold_ = false;
  std::vector<std::uint32_t> held_;  // writes waiting to return, by their counter
  mutable std::condition_variable heldChanged_;
};

}  // namespace ov
