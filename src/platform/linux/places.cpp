#include "platform/linux/places.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/text.h"

namespace ov {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// An XDG variable counts only when it holds an absolute path.
std::string xdgDir(const char* var, const std::string& fallback) {
  std::string v = env(var);
  return (!v.empty() && v[0] == '/') ? v : fallback;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string unquoteShell(std::string_view v) {
  v = trimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string downloadDirFromUserDirs(const std::string& text, const std::string& home) {
  std::istringstream in(text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    if (l.substr(0, 17) != "XDG_DOWNLOAD_DIR=") continue;
    std::string value = unquoteShell(l.substr(17));
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') found = value;
  }
  // A download folder equal to the home folder means "not set up".
  if (found == home || found == home + "/") return "";
  return found;
}

std::string prettyNameFromOsRelease(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    if (l.substr(0, 12) == "PRETTY_NAME=") return unquoteShell(l.substr(12));
  }
  return "";
}

std::string LinuxPlaces::tempDir() const {
  return xdgDir("TMPDIR", "/tmp");
}
std::string LinuxPlaces::dataDir() const {
  return xdgDir("XDG_DATA_HOME", homeDir() + "/.local/share");
}
std::string LinuxPlaces::configDir() const {
  return xdgDir("XDG_CONFIG_HOME", homeDir() + "/.config");
}
std::string LinuxPlaces::autostartDir() const {
  return configDir() + "/autostart";
}
std::string LinuxPlaces::runtimeDir() const {
  return xdgDir("XDG_RUNTIME_DIR", "");
}

std::string LinuxPlaces::downloadsDir() const {
  std::string home = homeDir();
  std::string fromUserDirs =
      downloadDirFromUserDirs(readFile(configDir() + "/user-dirs.dirs"), home);
  return fromUserDirs.empty() ? home + "/Downloads" : fromUserDirs;
}

std::string LinuxPlaces::hostName() const {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string LinuxPlaces::osDescription() const {
  std::string pretty = prettyNameFromOsRelease(readFile("/etc/os-release"));
  if (pretty.empty()) pretty = prettyNameFromOsRelease(readFile("/usr/lib/os-release"));
  if (pretty.empty()) pretty = "Linux";
  utsname u{};
  std::string release = uname(&u) == 0 ? u.release : "unknown";
  return format("%s, kernel %s (Velloq for Linux)", pretty, release);
}

std::string LinuxPlaces::ownExecutable() const {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace ov
