#include "unattended/settings.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "frame/config.h"

namespace ov {
namespace {

// The hash is read as Base64 text beside the record; s.passwordHash stays empty until
// parseSettings has decoded it.
struct StoredSettings {
  HostSettings s;
  std::string passwordHashBase64;
};

Error fromJson(const json::Object& obj, StoredSettings& out) {
  if (Error e = obj.get("UniqueId", out.s.uniqueId)) return e;
  if (Error e = obj.get("RefreshToken", out.s.refreshToken)) return e;
  if (Error e = obj.get("PasswordHash", out.passwordHashBase64)) return e;
  if (Error e = obj.get("Password", out.s.password)) return e;
  if (Error e = obj.get("ServerUrl", out.s.serverUrl)) return e;
  if (Error e = obj.get("Fingerprint", out.s.fingerprint)) return e;
  return {};
}

// The sizes are in bytes, the hash being counted after decoding. Password, server address and
// fingerprint may be empty.
bool complete(const HostSettings& s) {
  return s.uniqueId.size() == 9 && !s.refreshToken.empty() && s.passwordHash.size() == 32;
}

}  // namespace

std::string settingsJson(const HostSettings& settings) {
  json::OrderedJson j = json::OrderedJson::object();
  j["UniqueId"] = settings.uniqueId;
  j["RefreshToken"] = settings.refreshToken;
  // Raw hash bytes need not be valid UTF-8, which a JSON string requires, so they are stored as
  // Base64.
  j["PasswordHash"] = base64Encode(settings.passwordHash);
  j["Password"] = settings.password;
  j["ServerUrl"] = settings.serverUrl;
  j["Fingerprint"] = settings.fingerprint;
  return json::dump(j);
}

Result<HostSettings> parseSettings(std::string_view text) {
  auto stored = json::parse<StoredSettings>(text);
  if (!stored) return stored.error();
  // An empty hash skips decoding and then fails the completeness check, so it is reported as
  // incomplete settings.
  if (!stored->passwordHashBase64.empty()) {
    auto hash = base64Decode(stored->passwordHashBase64);
    if (!hash) return hash.error().prefixed("json: field \"PasswordHash\"");
    stored->s.passwordHash = std::move(*hash);
  }
  if (!complete(stored->s)) return Error(std::string(kIncompleteSettings));
  return std::move(stored->s);
}

std::string programCopyPath(const Places& places) {
  return installDir(places) + "/ostrane-velloq";
}

Result<HostSettings> SettingsStore::load() const {
  auto blob = readWholeFile(settingsPath(places_));
  if (!blob) return blob.error();
  auto plain = box_.unprotect(*blob);
  if (!plain) return plain.error();
  return parseSettings(*plain);
}

// The lock covers the whole sequence, so concurrent saves run one after another and the last one
// stands.
Error SettingsStore::save(const HostSettings& settings) {
  std::lock_guard lock(saveMu_);
  const std::string folder = installDir(places_);
  if (Error e = makePrivateFolder(folder, 0700)) return e;
  auto blob = box_.protect(settingsJson(settings));
  if (!blob) return blob.error();
  return writeFileReplacing(settingsPath(places_), *blob, 0600);
}

Error SettingsStore::remove() {
  Error file = removeFile(settingsPath(places_));
  // The key goes too: nothing it protected is left, and a copy of host.dat kept elsewhere
  // opens no more.
  Error key = box_.forget();
  if (file) return file;
  return key;
}

}  // namespace ov
