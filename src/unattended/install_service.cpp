#include "unattended/install_service.h"

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "unattended/program_copy.h"

namespace ov {
namespace {

// The caller picks the detail, so the user can be shown a short form while the full error stays
// attached as the cause.
Error userError(std::string_view sentence, const Error& cause, std::string_view detail) {
  return Error::wrap(std::string(sentence) + std::string(detail), cause);
}

}  // namespace

Result<HostSettings> InstallService::install(const std::string& serverAddress,
                                             const std::string& password, std::stop_token stop) {
  auto copy = installProgram(*parts_.places, parts_.programSource);
  if (!copy) return userError("Could not install: ", copy.error(), copy.error().message());

  const std::string fingerprint = newFingerprint();
  auto registered = parts_.registration->registerHost(serverAddress, fingerprint, "", stop);
  if (!registered) {
    return userError("Could not register this PC with the server. ", registered.error(),
                     shortError(registered.error()));
  }

  auto hash = parts_.hashPassword(password);
  if (!hash) return userError("Could not save settings: ", hash.error(), hash.error().message());

  HostSettings settings{.uniqueId = registered->uniqueId,
                        .refreshToken = registered->refreshToken,
                        .passwordHash = std::move(*hash),
                        .password = password,
                        .serverUrl = serverAddress,
                        .fingerprint = fingerprint};
  if (Error e = parts_.store->save(settings)) {
    return userError("Could not save settings: ", e, e.message());
  }

  Error entry = parts_.autostart->write(*copy, std::string(kBackgroundArgument),
                                        std::string(kAutostartDescription));
  if (entry) {
    std::string detail = entry.message();
    if (Error removed = parts_.store->remove()) {
      detail += "; the settings could not be deleted either: " + removed.message();
    }
    return userError("Could not add Ostrane to startup: ", entry, detail);
  }
  logf("unattended: installed as %s", settings.uniqueId);
  if (parts_.rememberDesktop) {
    if (Error e = parts_.rememberDesktop(stop))
      logf("unattended: the desktop will ask at each start: %v", e);
  }
  return settings;
}

Error InstallService::uninstall() {
  Error entry = parts_.autostart->remove();
  if (parts_.desktopTokens) {
    if (Error e = parts_.desktopTokens->remove())
      logf("unattended: the desktop's remembered grant stays: %v", e);
  }
  Error settings = parts_.store->remove();
  if (entry && settings) {
    return errorf(
        "could not remove the start-at-sign-in entry: %v; could not delete the "
        "settings: %v",
        entry, settings);
  }
  if (entry) return errorf("could not remove the start-at-sign-in entry: %w", entry);
  if (settings) return errorf("could not delete the settings: %w", settings);
  return {};
}

}  // namespace ov
