#include "platform/fake/fake_clipboard.h"

#include <algorithm>
#include <utility>

namespace ov {

std::uint32_t FakeClipboard::sequence() {
  std::lock_guard lock(mu_);
  polls_++;
  polled_.notify_all();
  return seq_;
}

std::optional<std::string> FakeClipboard::readText() {
  std::lock_guard lock(mu_);
  return text_;
}

Result<std::uint32_t> FakeClipboard::writeText(std::string_view text) {
  std::unique_lock lock(mu_);
  if (failure_) return failure_;
  text_ = std::string(text);
  files_.reset();
  writes_++;
  return returnWhenReleased(lock, ++seq_);
}

std::optional<std::vector<std::string>> FakeClipboard::readFiles() {
  std::lock_guard lock(mu_);
  return files_;
}

Result<std::uint32_t> FakeClipboard::writeFiles(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu_);
  if (failure_) return failure_;
  files_ = paths;
  text_.reset();
  writes_++;
  return returnWhenReleased(lock, ++seq_);
}

std::uint32_t FakeClipboard::returnWhenReleased(std::unique_lock<std::mutex>& lock,
                                                std::uint32_t seq) {
  if (!hold_) return seq;
  held_.push_back(seq);
  heldChanged_.notify_all();
  heldChanged_.wait(
      lock, [&] { return !hold_ || std::find(held_.begin(), held_.end(), seq) == held_.end(); });
  std::erase(held_, seq);
  return seq;
}

void FakeClipboard::holdWrites(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  heldChanged_.notify_all();
}

std::optional<std::vector<std::uint32_t>> FakeClipboard::waitHeldWrites(
    size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  if (!heldChanged_.wait_for(lock, limit, [&] { return held_.size() >= count; }))
    return std::nullopt;
  return held_;
}

void FakeClipboard::releaseWrite(std::uint32_t seq) {
  std::lock_guard lock(mu_);
  std::erase(held_, seq);
  heldChanged_.notify_all();
}

void FakeClipboard::copyText(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
  files_.reset();
  ++seq_;
}

// The one change that can leave both kinds present; without a text it clears the old one.
void FakeClipboard::copyFiles(std::vector<std::string> paths, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  files_ = std::move(paths);
  text_ = std::move(text);
  ++seq_;
}

void FakeClipboard::failWrites(Error error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::optional<std::vector<std::string>> FakeClipboard::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

int FakeClipboard::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::uint64_t FakeClipboard::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

bool FakeClipboard::waitPolls(std::uint64_t more, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  const std::uint64_t target = polls_ + more;
  return polled_.wait_for(lock, limit, [&] { return polls_ >= target; });
}

}  // namespace ov
