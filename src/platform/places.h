#pragma once
// Where things live on this desktop: folders, the host's name and description, the program.

#include <string>
#include <vector>

namespace ov {

class Places {
 public:
  virtual ~Places() = default;
  // The user's temporary folder ($TMPDIR, else /tmp).
  virtual std::string tempDir() const = 0;
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share).
  virtual std::string dataDir() const = 0;
  // The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
  virtual std::string configDir() const = 0;
  // The folder of start-at-sign-in entries ($XDG_CONFIG_HOME/autostart).
  virtual std::string autostartDir() const = 0;
  // The user's download folder (XDG user dirs, else ~/Downloads).
  virtual std::string downloadsDir() const = 0;
  // The default folder of uploads from the technician: the download folder joined with "RC".
  std::string uploadsDir() const { return downloadsDir() + "/RC"; }
  // The roots the technician may browse: the home folder, "/", then the mount points of real
  // file systems that answer, in mount-table order. Never waits long on a dead mount.
  virtual std::vector<std::string> drives() const = 0;
  // The per-user runtime folder ($XDG_RUNTIME_DIR), empty when not set.
  virtual std::string runtimeDir() const = 0;
  virtual std::string hostName() const = 0;
  // "<PRETTY_NAME>, kernel <release> (Velloq for Linux)".
  virtual std::string osDescription() const = 0;
  // The running program's own file.
  virtual std::string ownExecutable() const = 0;
  // The folders that hold the unattended secrets, never readable by a technician: the install
  // folder (the settings in host.dat and the program copy) and the folder of the settings key
  // file.
  std::vector<std::string> privateFolders() const {
    return {dataDir() + "/Ostrane/Velloq", configDir() + "/ostrane-velloq"};
  }
};

}  // namespace ov
