#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/places.h"

namespace ov {

// Places from the XDG base directories and the process environment.
class LinuxPlaces final : public Places {
 public:
  std::string tempDir() const override;
  std::string dataDir() const override;
  std::string configDir() const override;
  std::string autostartDir() const override;
  std::string downloadsDir() const override;
  std::vector<std::string> drives() const override;
  std::string runtimeDir() const override;
  std::string hostName() const override;
  std::string osDescription() const override;
  std::string ownExecutable() const override;
};

// The download folder named by a user-dirs.dirs text ("XDG_DOWNLOAD_DIR="$HOME/..."), or empty.
std::string downloadDirFromUserDirs(const std::string& text, const std::string& home);
// The drive list from a mount-table text (/proc/self/mounts format, octal escapes such as \040
// decoded): `home`, "/", then each mount point of a real file system for which `answers` is
// true, in table order, none twice.
std::vector<std::string> drivesFromMountTable(
    const std::string& table, const std::string& home,
    const std::function<bool(const std::string&)>& answers);
// Decodes the octal escapes of a mount-table field.
std::string decodeMountField(std::string_view field);
// True when statvfs of `path` succeeds within `limit`. The call runs on a helper thread: a dead
// network mount can hang it in the kernel, and then only that thread waits. While a helper for
// a path is still stuck, the path is reported as not answering at once, so dead mounts never
// pile up threads.
bool statvfsWithin(const std::string& path, std::chrono::milliseconds limit);
// As statvfsWithin, with the probe itself given (tests stand in a probe that hangs).
bool probeWithin(const std::string& path, std::chrono::milliseconds limit,
                 const std::function<bool(const std::string&)>& probe);

// PRETTY_NAME of an os-release text, or empty.
std::string prettyNameFromOsRelease(const std::string& text);

}  // namespace ov
