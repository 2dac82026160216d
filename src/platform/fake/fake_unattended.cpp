#include "platform/fake/fake_unattended.h"

namespace ov {

// With key "k1", the text "A" (0x41) becomes "box:k1:" followed by the byte 0x1b, as 0x41 ^ 0x5a =
// 0x1b.
Result<std::string> FakeSecretBox::protect(std::string_view plain) {
  {
    std::lock_guard lock(mu_);
    if (protectError_) return protectError_;
  }
  if (plain.empty()) return Error("empty data");
  std::string out = "box:" + key_ + ":";
  for (char c : plain)
    out += static_cast<char>(c ^ 0x5a);
  return out;
}

void FakeSecretBox::failProtect(Error e) {
  std::lock_guard lock(mu_);
  protectError_ = std::move(e);
}

void FakeSecretBox::failUnprotect(Error e) {
  std::lock_guard lock(mu_);
  unprotectError_ = std::move(e);
}

Error FakeSecretBox::forget() {
  std::lock_guard lock(mu_);
  ++forgets_;
  return {};
}

int FakeSecretBox::forgetCalls() const {
  std::lock_guard lock(mu_);
  return forgets_;
}

int FakeSecretBox::unprotectCalls() const {
  std::lock_guard lock(mu_);
  return unprotects_;
}

Result<std::string> FakeSecretBox::unprotect(std::string_view blob) {
  {
    std::lock_guard lock(mu_);
    ++unprotects_;
    if (unprotectError_) return unprotectError_;
  }
  if (blob.empty()) return Error("empty data");
  std::string prefix = "box:" + key_ + ":";
  if (blob.substr(0, prefix.size()) != prefix) return Error("made under another key");
  std::string out;
  for (char c : blob.substr(prefix.size()))
    out += static_cast<char>(c ^ 0x5a);
  return out;
}

Error FakeAutostart::write(const std::string& program, const std::string& argument,
                           const std::string& description) {
  std::lock_guard lock(mu_);
  // On failure the earlier entry and its presence stay unchanged.
  if (writeError_) return writeError_;
  present_ = true;
  entry_ = {program, argument, description};
  return {};
}

Error FakeAutostart::remove() {
  std::lock_guard lock(mu_);
  if (removeError_) return removeError_;
  // Only the flag is cleared: entry() still returns what was last written, and removing an absent
  // entry succeeds.
  present_ = false;
  return {};
}

bool FakeAutostart::present() const {
  std::lock_guard lock(mu_);
  return present_;
}

FakeAutostart::Entry FakeAutostart::entry() const {
  std::lock_guard lock(mu_);
  return entry_;
}

void FakeAutostart::failWrite(Error e) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(e);
}

void FakeAutostart::failRemove(Error e) {
  std::lock_guard lock(mu_);
  removeError_ = std::move(e);
}

}  // namespace ov
