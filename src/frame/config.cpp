#include "frame/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/text.h"

namespace ov {

bool backgroundSwitch(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "--background") == 0;
}

std::string resolveServerAddress(const char* rcServer) {
  if (rcServer != nullptr && *rcServer != '\0') return rcServer;
  return std::string(kDefaultServerAddress);
}

Result<Url> validateServerAddress(std::string_view address) {
  auto url = parseUrl(address);
  if (!url || url->host.empty()) return Error(std::string(kBadServerAddressText));
  std::string scheme = toLowerAscii(url->scheme);
  std::string host = url->hostname();
  bool allowed =
      scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"));
  if (!allowed) return Error(std::string(kBadServerAddressText));
  return url;
}

std::string logFilePath(const Places& places) {
  // The runtime folder is the user's own; the temporary folder may be shared with other users,
  // so there the name carries the user's id and no other user's file stands in the way.
  const std::string runtime = places.runtimeDir();
  struct stat st {};
  if (!runtime.empty() && runtime[0] == '/' && ::lstat(runtime.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    return runtime + "/ostrane-velloq.log";
  return places.tempDir() + "/ostrane-velloq-" + std::to_string(::geteuid()) + ".log";
}

std::string installDir(const Places& places) {
  return places.dataDir() + "/Ostrane/Velloq";
}

std::string settingsPath(const Places& places) {
  return installDir(places) + "/host.dat";
}

}  // namespace ov
