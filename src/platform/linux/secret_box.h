#pragma once
// SecretBox with AES-256-GCM under a random 32-byte key of this user. The key lives in the
// Secret Service (the desktop keyring). A keyring that is locked or slow is waited for (calls
// fail, the caller asks again); only where no Secret Service exists at all (nothing owns
// org.freedesktop.secrets and nothing can be started for it) is the key kept in a 0600 file of
// this user's in $XDG_CONFIG_HOME/ostrane-velloq/, never beside the data it protects, and moved
// into the keyring once one answers.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/places.h"
#include "platform/secret_box.h"

namespace ov {

struct SecretBoxOptions {
  // Longest wait for the Secret Service; a prompt or a stuck daemon cannot hang a caller.
  std::chrono::milliseconds serviceTimeLimit{5000};
};

class LinuxSecretBox final : public SecretBox {
 public:
  explicit LinuxSecretBox(const Places& places, SecretBoxOptions options = {});

  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view blob) override;
  Error forget() override;

  // "<config folder>/ostrane-velloq/settings.key".
  std::string keyFilePath() const;

 private:
  // The keyring's key: none when it has none; an error when no Secret Service answers.
  Result<std::optional<std::string>> keyringKey() const;
  Error storeInKeyring(const std::string& key) const;
  // The key file's key: none when there is no file; an error when it cannot be read.
  Result<std::optional<std::string>> fileKey() const;
  Result<std::string> createFileKey(const std::string& key) const;
  void noteFallback(const Error& why) const;
  // Whether no Secret Service exists on the session bus: the name has no owner and is not
  // activatable (no session bus counts as none).
  bool noSecretService() const;
  // The keyring answered without a key while the key file has one: the key moves into the
  // keyring and the file is removed. Failures leave the file as it is.
  void moveFileKeyToKeyring(const std::string& key) const;

  const Places& places_;
  SecretBoxOptions options_;
  mutable std::atomic<bool> fallbackLogged_{false};  // the fallback is logged once
};

// The blob of `plain` under `key` (32 bytes): a fresh 12-byte nonce, the ciphertext, the
// 16-byte tag.
Result<std::string> sealWithKey(std::string_view key, std::string_view plain);
// The plain bytes of such a blob, or an error when `key` does not open it.
Result<std::string> openWithKey(std::string_view key, std::string_view blob);

}  // namespace ov
