#include "clipboard/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "transfer/util.h"

namespace ov {

// ---- records ----

Error fromJson(const json::Object& obj, ManifestEntry& out) {
  if (Error e = obj.get("RelativePath", out.relativePath)) return e;
  if (Error e = obj.get("IsDirectory", out.isDirectory)) return e;
  if (Error e = obj.get("Size", out.size)) return e;
  // An absent optional field is no error and leaves the record's value as it was.
  if (obj.has("Attributes"))
    if (Error e = obj.get("Attributes", out.attributes)) return e;
  if (obj.has("LastWriteTimeUtc"))
    if (Error e = obj.get("LastWriteTimeUtc", out.lastWriteTimeUtc)) return e;
  return {};
}

Error fromJson(const json::Object& obj, Manifest& out) {
  if (Error e = obj.get("ManifestId", out.manifestId)) return e;
  if (Error e = obj.get("Entries", out.entries)) return e;
  if (obj.has("TotalBytes"))
    if (Error e = obj.get("TotalBytes", out.totalBytes)) return e;
  return {};
}

json::OrderedJson toJson(const Manifest& m) {
  json::OrderedJson entries = json::OrderedJson::array();
  for (const ManifestEntry& e : m.entries) {
    json::OrderedJson j;
    j["RelativePath"] = e.relativePath;
    j["IsDirectory"] = e.isDirectory;
    j["Size"] = e.size;
    j["Attributes"] = e.attributes;
    j["LastWriteTimeUtc"] = e.lastWriteTimeUtc;
    entries.push_back(std::move(j));
  }
  json::OrderedJson j;
  j["ManifestId"] = m.manifestId;
  j["Entries"] = std::move(entries);
  j["TotalBytes"] = m.totalBytes;
  return j;
}

// ---- building from the host's copied paths ----

namespace {

// A name the viewer can show and recreate: '\' separates elements on the wire, and the record
// is JSON text, so both would garble the entry.
bool shareableName(std::string_view name) {
  return !name.empty() && name.find('\\') == std::string_view::npos && utf8Valid(name);
}

// Derives the flags from the owner's write bit, a leading dot and the file type: a folder ".cache"
// with mode 0500 gets all three.
std::uint32_t attributesOf(std::string_view name, const struct stat& st) {
  std::uint32_t a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= kAttrReadOnly;
  if (!name.empty() && name.front() == '.') a |= kAttrHidden;
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  return a;
}

const Error& tooManyEntries() {
  static const Error kTooMany("too many copied files or folders");
  return kTooMany;
}

// One child of a copied folder that would become an entry.
struct Child {
  std::string name;
  struct stat st {};
};

class Builder {
 public:
  explicit Builder(std::stop_token abandon) : abandon_(std::move(abandon)) {}

  Error addFile(const std::string& path, const std::string& rel, std::string_view name,
                const struct stat& st) {
    if (abandon_.stop_requested()) return Error("stopped");
    if (rel.size() > kMaxRelativePathBytes) return {};
    if (out_.manifest.entries.size() >= kMaxManifestEntries) return tooManyEntries();
    out_.manifest.entries.push_back(ManifestEntry{rel, false, static_cast<std::int64_t>(st.st_size),
                                                  attributesOf(name, st), timeOf(st)});
    out_.localPaths.push_back(path);
    out_.manifest.totalBytes += st.st_size;
    return {};
  }

  Error addFolder(const std::string& path, const std::string& rel, std::string_view name,
                  int depth) {
    if (abandon_.stop_requested()) return Error("stopped");
    if (depth > kMaxBuildDepth) return Error("copied folders are nested too deeply");
    if (rel.size() > kMaxRelativePathBytes) return {};
    if (out_.manifest.entries.size() >= kMaxManifestEntries) return tooManyEntries();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    out_.manifest.entries.push_back(
        ManifestEntry{rel, true, 0, attributesOf(name, st) | kAttrDirectory, timeOf(st)});
    out_.localPaths.emplace_back();
    Result<std::vector<Child>> children = readChildren(path, rel);
    if (!children) return children.error();
    for (const Child& child : *children) {
      const std::string childPath = path + "/" + child.name;
      const std::string childRel = rel + "\\" + child.name;
      Error e;
      if (S_ISDIR(child.st.st_mode))
        e = addFolder(childPath, childRel, child.name, depth + 1);
      else
        e = addFile(childPath, childRel, child.name, child.st);
      if (e) return e;
    }
    return {};
  }

  // Moves the result out, so the builder must not be used afterwards.
  BuiltManifest take() { return std::move(out_); }
  bool empty() const { return out_.manifest.entries.empty(); }

 private:
  static std::string timeOf(const struct stat& st) {
    return transfer::utcTimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }

  // The children of a folder that become entries (regular files and folders, not links), in
  // name order. Each of them takes one of the entries still allowed, so once more have been
  // found than that the manifest fails without the rest of the folder being read. A folder that
  // cannot be read has none.
  Result<std::vector<Child>> readChildren(const std::string& dir, const std::string& rel) {
    std::vector<Child> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    const size_t room = kMaxManifestEntries - out_.manifest.entries.size();
    Error failed;
    while (dirent* e = readdir(d)) {
      if (abandon_.stop_requested()) {
        failed = Error("stopped");
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || !shareableName(n)) continue;
      // Too long a path is left out silently; it takes no entry.
      if (rel.size() + 1 + n.size() > kMaxRelativePathBytes) continue;
      // Links inside a copied folder are not followed: they could lead anywhere.
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_DIR && e->d_type != DT_REG) continue;
      Child c{std::string(n), {}};
      if (fstatat(dirfd(d), c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(c.st.st_mode) && !S_ISREG(c.st.st_mode)) continue;
      out.push_back(std::move(c));
      if (out.size() > room) {
        failed = tooManyEntries();
        break;
      }
    }
    closedir(d);
    if (failed) return failed;
    std::sort(out.begin(), out.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return out;
  }

  std::stop_token abandon_;
  BuiltManifest out_;
};

}  // namespace

Result<BuiltManifest> buildClipboardManifest(const std::vector<std::string>& copiedPaths,
                                             std::stop_token abandon) {
  // A list this long is refused whole rather than shared in part.
  if (copiedPaths.size() > kMaxCopiedPaths) return Error("too many copied paths");
  Builder b(std::move(abandon));
  for (const std::string& path : copiedPaths) {
    const std::string name = transfer::lastElement(path);
    if (!shareableName(name) || name == "/" || name == ".") continue;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;  // a copied link counts as what it points to
    Error e;
    if (S_ISDIR(st.st_mode))
      e = b.addFolder(path, name, name, 1);
    else if (S_ISREG(st.st_mode))
      e = b.addFile(path, name, name, st);
    if (e) return e;
  }
  if (b.empty()) return Error("nothing readable was copied");
  BuiltManifest out = b.take();
  out.manifest.manifestId = randomHex(16);
  return out;
}

// ---- checking the viewer's manifest ----

Result<std::string> safeRelativePath(std::string_view rel) {
  // Splits on the wire separator, checks every element and joins them with '/', so "docs\a.txt"
  // becomes "docs/a.txt".
  if (rel.empty() || rel.size() > kMaxRelativePathBytes) return Error("invalid path");
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    const size_t end = rel.find('\\', pos);
    // Empty elements are kept, so a doubled or trailing separator reaches the name check instead
    // of vanishing.
    parts.push_back(rel.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (parts.size() > kMaxReceivedElements) return Error("path nested too deeply");
  std::string local;
  for (std::string_view p : parts) {
    if (!transfer::validFileName(p) || !utf8Valid(p))
      return Error(format("invalid name %q", std::string(p)));
    if (!local.empty()) local += '/';
    local += p;
  }
  return local;
}

// The download dereferences safeRelativePath for each entry without testing it, which holds only
// because every path has passed here first.
Error validateIncomingManifest(const Manifest& m) {
  if (m.manifestId.empty() || m.manifestId.size() > kMaxManifestIdBytes || m.entries.empty() ||
      m.entries.size() > kMaxManifestEntries)
    return Error("invalid file list");
  std::set<std::string> seen;
  std::int64_t total = 0;
  for (const ManifestEntry& e : m.entries) {
    auto local = safeRelativePath(e.relativePath);
    if (!local) return local.error();
    // Two entries for one path would make one file overwrite another mid-receipt.
    if (!seen.insert(*local).second) return Error("invalid file list");
    if (e.isDirectory) continue;
    if (e.size < 0 || e.size > kMaxReceivedFileBytes)
      return Error(format("%s is larger than %d MB", e.relativePath, 100));
    total += e.size;
    // Tested after each addition, so the sum never runs more than one file's limit past the total
    // limit.
    if (total > kMaxReceivedTotalBytes)
      return Error(format("the copied files total more than %d MB", 500));
  }
  return {};
}

// ---- the receipt folder ----

std::string clipboardReceiptRoot() {
  // A relative TMPDIR is ignored, since the folder would then depend on the working directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  // The display keeps two desktops of one user apart; characters that could form a path are
  // replaced.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (char& c : display)
    if (c == '/' || c == '\\') c = '_';
  // User id 1000 with DISPLAY ":0" ends the name in "1000-:0"; without a display it ends in the
  // hyphen.
  return base + "/OstraneClipboard-" + std::to_string(getuid()) + "-" + display;
}

Error prepareReceiptRoot(const std::string& root) {
  // An existing root is normal, as it is reused between receipts; whether it is acceptable is
  // decided below.
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(format("cannot create %s: %s", root, std::string(std::strerror(errno))));
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the folder test.
  if (lstat(root.c_str(), &st) != 0)
    return Error(format("cannot use %s: %s", root, std::string(std::strerror(errno))));
  // The mask 077 covers group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Error(format("%s is not a private folder of this user", root));
  return {};
}

namespace {

// Deletes the entry `name` of the open folder `dirFd`, a folder with everything in it.
void removeAt(int dirFd, const char* name) {
  // Unlinking first removes files and links without opening them. EISDIR is how Linux reports a
  // folder; any other failure leaves the entry in place.
  if (unlinkat(dirFd, name, 0) == 0 || errno != EISDIR) return;
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = fdopendir(fd)) {
      // Names are gathered before anything is deleted, because changing a folder while readdir
      // runs makes its results unspecified.
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const std::string& n : names)
        removeAt(dirfd(d), n.c_str());
      closedir(d);  // closes fd
    } else {
      close(fd);
    }
  }
  // Also tried when the folder could not be opened, which still removes an empty one.
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

}  // namespace

// Removes what earlier receipts left, sparing only the entry named keep. Failures are silent.
void cleanReceiptRoot(const std::string& root, const std::string& keep) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor only on success, so here it must be closed by hand.
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && n != keep) names.emplace_back(n);
  }
  for (const std::string& n : names)
    removeAt(dirfd(d), n.c_str());
  closedir(d);
}

void removeTree(const std::string& path) {
  // "/tmp/r/ab" gives "/tmp/r/". Without a slash, npos + 1 wraps to 0 and the parent is empty,
  // which opens the working directory below.
  const std::string parent = path.substr(0, path.find_last_of('/') + 1);
  const std::string name = transfer::lastElement(path);
  const int fd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  removeAt(fd, name.c_str());
  close(fd);
}

}  // namespace ov
