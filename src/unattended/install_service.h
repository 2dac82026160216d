#pragma once
// What host mode asks of the disk and the server to install or remove unattended access: the
// folder, the program copy, the registration, host.dat and the start-at-sign-in entry.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/autostart.h"
#include "platform/places.h"
#include "unattended/desktop_token.h"
#include "unattended/registration.h"
#include "unattended/settings.h"

namespace ov {

inline constexpr std::string_view kAutostartDescription = "Ostrane Velloq - unattended access";
inline constexpr std::string_view kBackgroundArgument = "--background";

struct InstallParts {
  const Places* places = nullptr;
  SettingsStore* store = nullptr;
  Autostart* autostart = nullptr;
  const Registration* registration = nullptr;
  // The password's 32-byte hash.
  std::function<Result<std::string>(std::string_view password)> hashPassword;
  // The file the copy is made from.
  std::string programSource = "/proc/self/exe";
  // Asks the desktop once for a grant it remembers, where it asks the person at the screen
  // before each session (the desktop portal); does nothing elsewhere. A refusal does not undo
  // the install: each unattended start then asks again.
  std::function<Error(std::stop_token)> rememberDesktop;
  // Where the remembered grant's token is kept; removed with the install.
  DesktopTokenStore* desktopTokens = nullptr;
};

class InstallService {
 public:
  explicit InstallService(InstallParts parts) : parts_(std::move(parts)) {}

  // Copies the program, registers at `serverAddress` with a new fingerprint and no token, saves
  // the settings and writes the entry that starts the copy with "--background". A failed entry
  // deletes host.dat again. The error's text is the sentence for the user ("Could not
  // install: …"); its cause is the failure itself.
  Result<HostSettings> install(const std::string& serverAddress, const std::string& password,
                               std::stop_token stop = {});

  // Deletes the entry and host.dat; the folder and the program copy stay. Both are attempted;
  // a delete that failed for another reason than "already gone" is reported.
  Error uninstall();

 private:
  InstallParts parts_;
};

}  // namespace ov
