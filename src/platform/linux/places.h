#pragma once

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
  std::string runtimeDir() const override;
  std::string hostName() const override;
  std::string osDescription() const override;
  std::string ownExecutable() const override;
};

// The download folder named by a user-dirs.dirs text ("XDG_DOWNLOAD_DIR="$HOME/..."), or empty.
std::string downloadDirFromUserDirs(const std::string& text, const std::string& home);
// PRETTY_NAME of an os-release text, or empty.
std::string prettyNameFromOsRelease(const std::string& text);

}  // namespace ov
