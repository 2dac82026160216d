/*
 * Answers where this user's folders, drives and program are, from environment variables, small
 * system text files and a few system calls. The LinuxPlaces methods read the live system and hand
 * the text to parsing functions that touch no files themselves, so those can be run on any sample
 * text. Nothing is cached: a changed variable or mount shows at the next call. The one shared
 * state is gStuck, which drives() reaches through statvfsWithin and probeWithin and which keeps a
 * hanging mount from being probed twice at the same time.
 */
#include "platform/linux/places.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"

namespace ov {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Falls back from $HOME to the password entry of the real user id and then to /tmp, so the result
// is never empty unless that entry holds an empty folder.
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

// A file that cannot be opened reads as empty text, which the parsers below take as "nothing
// found"; no error is reported.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string unquoteShell(std::string_view v) {
  v = trimSpace(v);
  // The quotes go only as a matching pair; the size check keeps a lone quote character from
  // counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // The backslash is dropped and the character after it kept as it is; a backslash at the very
    // end has nothing to escape and stays.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// File systems that hold no user files: kernel interfaces, memory-backed runtime folders and
// the helpers of the desktop.
bool pseudoFileSystem(std::string_view type) {
  // std::less<> lets count() take the string_view without building a string.
  static const std::set<std::string, std::less<>> kPseudo = {
      "proc",     "sysfs",           "tmpfs",       "devtmpfs",   "devpts",
      "cgroup",   "cgroup2",         "securityfs",  "pstore",     "debugfs",
      "tracefs",  "configfs",        "fusectl",     "mqueue",     "hugetlbfs",
      "bpf",      "autofs",          "binfmt_misc", "efivarfs",   "rpc_pipefs",
      "nsfs",     "ramfs",           "selinuxfs",   "nfsd",       "rootfs",
      "squashfs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "devfs",
      "usbfs",    "sockfs",          "pipefs",      "kernfs"};
  return kPseudo.count(type) != 0;
}

// Paths whose statvfs helper is still stuck in the kernel.
std::mutex gStuckMu;  // guards gStuck
// A path is in here from before its probe starts until the probe returns, so quick probes pass
// through as well.
std::set<std::string> gStuck;

}  // namespace

std::string decodeMountField(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs all three octal digits; anything else is copied unchanged. "\040" gives 0 × 64 + 4 × 8
    // + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> drivesFromMountTable(
    const std::string& table, const std::string& home,
    const std::function<bool(const std::string&)>& answers) {
  std::vector<std::string> drives{home, "/"};
  // Both are listed without being probed, and standing in `seen` keeps their own rows in the table
  // from adding them again.
  std::set<std::string> seen{home, "/"};
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    // Splitting comes before decoding: a space inside a mount point is still "\040" here, so it
    // cannot break the field in two.
    if (!(fields >> device >> mountPoint >> type)) continue;
    if (pseudoFileSystem(type)) continue;
    std::string point = decodeMountField(mountPoint);
    if (point.empty() || point[0] != '/' || seen.count(point) != 0) continue;
    // Asked last because it may take the whole time limit. A point that fails is not put in
    // `seen`, so a later row with the same point is asked about again.
    if (!answers(point)) continue;
    seen.insert(point);
    drives.push_back(std::move(point));
  }
  return drives;
}

// Runs the probe on a detached thread and waits for its outcome up to the limit. False can mean
// that the probe failed, that it is late, or that another probe of the same path is still running.
bool probeWithin(const std::string& path, std::chrono::milliseconds limit,
                 const std::function<bool(const std::string&)>& probe) {
  {
    std::lock_guard lock(gStuckMu);
    if (gStuck.count(path) != 0) return false;
    // Entered under the same lock as the check, so of two callers at once only one starts a
    // thread.
    gStuck.insert(path);
  }
  struct Outcome {
    std::mutex mu;  // guards done, ok
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  // Owned by caller and helper together, since a late helper still writes its outcome after the
  // caller has gone.
  auto outcome = std::make_shared<Outcome>();
  std::thread([path, probe, outcome] {
    const bool ok = probe(path);
    {
      // The path is released before the outcome is announced, so a caller that has its answer can
      // probe the same path again at once. The inner block also ends this lock before the other is
      // taken.
      std::lock_guard lock(gStuckMu);
      gStuck.erase(path);
    }
    std::lock_guard lock(outcome->mu);
    outcome->done = true;
    outcome->ok = ok;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  // On a timeout the helper goes on and the path stays in gStuck until the probe returns.
  if (!outcome->cv.wait_for(lock, limit, [&] { return outcome->done; })) return false;
  return outcome->ok;
}

bool statvfsWithin(const std::string& path, std::chrono::milliseconds limit) {
  return probeWithin(path, limit, [](const std::string& p) {
    struct statvfs st {};
    return statvfs(p.c_str(), &st) == 0;
  });
}

std::string downloadDirFromUserDirs(const std::string& text, const std::string& home) {
  std::istringstream in(text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    // 17 is the length of "XDG_DOWNLOAD_DIR=". Lines commented out with '#' do not match.
    if (l.substr(0, 17) != "XDG_DOWNLOAD_DIR=") continue;
    std::string value = unquoteShell(l.substr(17));
    // With home "/home/a", "$HOME/Files" becomes "/home/a/Files".
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // The last line with an absolute path wins; a relative value leaves an earlier find in place.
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
    // The first such line decides, even when its value is empty.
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
  // There is no fallback: the result is empty when the variable is unset or not absolute.
  return xdgDir("XDG_RUNTIME_DIR", "");
}

std::string LinuxPlaces::downloadsDir() const {
  std::string home = homeDir();
  std::string fromUserDirs =
      downloadDirFromUserDirs(readFile(configDir() + "/user-dirs.dirs"), home);
  return fromUserDirs.empty() ? home + "/Downloads" : fromUserDirs;
}

std::vector<std::string> LinuxPlaces::drives() const {
  return drivesFromMountTable(readFile("/proc/self/mounts"), homeDir(), [](const std::string& p) {
    // The limit holds for each mount point in turn, so three hanging mounts can delay the list by
    // about 1.5 seconds.
    return statvfsWithin(p, std::chrono::milliseconds(500));
  });
}

std::string LinuxPlaces::hostName() const {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, because a name that is cut off may come without a
  // terminator.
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
  // readlink adds no terminator, so the text is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace ov
