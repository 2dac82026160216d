#pragma once
// The program's configuration: the "--background" switch, the RC_SERVER address and the fixed
// places of the log and the settings file.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "frame/version.h"
#include "platform/places.h"

namespace ov {

inline constexpr std::string_view kVersion = OV_VERSION_STRING;
inline constexpr std::string_view kProductName = "Ostrane Velloq";
// The support service used when RC_SERVER is not set.
inline constexpr std::string_view kDefaultServerAddress = "https://support.ostrane.com";
inline constexpr std::string_view kBadServerAddressText = "RC_SERVER must be an https:// address.";

// True only when the first argument after the program path is exactly "--background".
bool backgroundSwitch(int argc, const char* const* argv);

// RC_SERVER when set and non-empty, else the built-in default; stored exactly as configured.
std::string resolveServerAddress(const char* rcServer);

// The address must parse as a URL with a host; its scheme (in any letter case) must be https,
// or http when the host without port is exactly "localhost" or "127.0.0.1".
Result<Url> validateServerAddress(std::string_view address);

// "<runtime folder>/ostrane-velloq.log" when $XDG_RUNTIME_DIR names this user's own folder
// (owned, no access for others), else "<temporary folder>/ostrane-velloq-<uid>.log".
std::string logFilePath(const Places& places);
// "<data folder>/Ostrane/Velloq".
std::string installDir(const Places& places);
// "<install folder>/host.dat".
std::string settingsPath(const Places& places);

}  // namespace ov
