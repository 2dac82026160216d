/*
 * Picks the server address, checks it, and builds the log and settings paths by joining fixed
 * names onto the folders that Places reports. resolveServerAddress checks nothing, so its result
 * has to pass validateServerAddress before it is relied on as a URL.
 */
#include "frame/config.h"

#include <cstring>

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
  return places.tempDir() + "/ostrane-velloq.log";
}

std::string installDir(const Places& places) {
  return places.dataDir() + "/Ostrane/Velloq";
}

std::string settingsPath(const Places& places) {
  return installDir(places) + "/host.dat";
}

}  // namespace ov
