#pragma once
// Helpers shared by the unattended tests: a private scratch folder and small file checks.

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace ov::testing {

// A fresh folder under $TMPDIR (or /tmp), removed at the end of the test.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name = "ov-unattended");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& text, mode_t mode = 0644);
// The permission bits of a file or folder, or -1 when it is missing.
int modeOf(const std::string& path);
bool exists(const std::string& path);
// Runs a shell command line; its exit status and standard output.
int runCommand(const std::string& command, std::string* out = nullptr);
// A text quoted for the shell.
std::string shellQuote(const std::string& text);

}  // namespace ov::testing
