#pragma once
// The persisted settings of an installed host and where its files live. Every path is computed
// from Places on each call.

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/places.h"
#include "platform/secret_box.h"

namespace ov {

// Replaced whole on every change: a new password or registration makes a changed copy.
struct HostSettings {
  std::string uniqueId;      // the device ID, exactly 9 bytes
  std::string refreshToken;  // the server's secret for this host, not empty
  std::string passwordHash;  // 32 bytes
  std::string password;
  std::string serverUrl;  // the server address at install; every later call goes there
  std::string fingerprint;
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

inline constexpr std::string_view kIncompleteSettings = "incomplete settings";

// The compact JSON text: keys in field order, the hash as Base64 with padding.
std::string settingsJson(const HostSettings& settings);
// Reads that JSON (keys in any letter case) and checks the record.
Result<HostSettings> parseSettings(std::string_view json);

// "<data folder>/Ostrane/Velloq/ostrane-velloq".
std::string programCopyPath(const Places& places);

// host.dat: the protected JSON, nothing else.
class SettingsStore {
 public:
  SettingsStore(const Places& places, SecretBox& box) : places_(places), box_(box) {}

  // The checked settings. A missing file keeps its not-found error (see base/files.h).
  Result<HostSettings> load() const;
  // Writes a fresh temporary file (0600) and renames it over host.dat in a 0700 folder.
  Error save(const HostSettings& settings);
  // Deletes host.dat and the key that protects it; what is already gone is no error.
  Error remove();

 private:
  const Places& places_;
  SecretBox& box_;
  std::mutex saveMu_;  // one save at a time writes the temporary file
};

}  // namespace ov
