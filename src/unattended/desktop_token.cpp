#include "unattended/desktop_token.h"

#include "base/files.h"
#include "frame/config.h"

namespace ov {

std::string desktopTokenPath(const Places& places) {
  return installDir(places) + "/desktop.dat";
}

Result<std::string> DesktopTokenStore::load() const {
  auto blob = readWholeFile(desktopTokenPath(places_));
  if (!blob) {
    if (isNotFound(blob.error())) return std::string();
    return blob.error();
  }
  return box_.unprotect(*blob);
}

Error DesktopTokenStore::save(std::string_view token) {
  if (token.empty()) return remove();
  std::lock_guard lock(saveMu_);
  if (Error e = makePrivateFolder(installDir(places_), 0700)) return e;
  auto blob = box_.protect(token);
  if (!blob) return blob.error();
  return writeFileReplacing(desktopTokenPath(places_), *blob, 0600);
}

Error DesktopTokenStore::remove() {
  std::lock_guard lock(saveMu_);
  Error e = removeFile(desktopTokenPath(places_));
  if (e && !isNotFound(e)) return e;
  return {};
}

}  // namespace ov
