// Folder listings: folders first, names compared in lower case, cut to fit one message.

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/utf8.h"
#include "transfer/files.h"

namespace ov::transfer {
namespace {

// Lower case of every code point (full Unicode where the C.UTF-8 locale is present, ASCII
// otherwise), as UTF-8 bytes.
std::string lowerName(std::string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    Utf8Decoded d = utf8DecodeOne(name);
    char32_t c = d.codePoint;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8 != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
    out += utf8Encode(c);
    name.remove_prefix(d.length);
  }
  return out;
}

// What a listing keeps of each entry until it is cut: only what sorting needs. Size and time are
// read afterwards, for the entries that fit in the reply.
struct Listed {
  std::string name;
  std::string key;  // lower-case name
  bool isDirectory = false;
};

void sortListing(std::vector<Listed>& items) {
  std::sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    if (a.key != b.key) return a.key < b.key;
    return a.name < b.name;
  });
}

// Whether an entry is a folder, from the folder's own record where it says so; links are
// followed. Nothing for a dangling link or an entry gone meanwhile.
std::optional<bool> isFolder(int dirFd, const dirent& d) {
  if (d.d_type == DT_DIR) return true;
  if (d.d_type != DT_LNK && d.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (fstatat(dirFd, d.d_name, &st, 0) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

std::string currentDir() {
  char buf[PATH_MAX] = {};
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

void Transfers::browse(const std::string& requestId, const std::string& path) {
  FileBrowseResponse r;
  r.requestId = requestId;
  r.path = path;
  r.entries.emplace();
  auto reply = [&] { send(msg::kFileBrowseResponse, toJson(r)); };

  if (path.find('\0') != std::string::npos) {
    r.error = "invalid argument";
    return reply();
  }
  const std::string absolute = absolutePath(path, currentDir());
  // A folder on a dead network mount hangs the first call that touches it: that call is made
  // on a helper, so this request is answered in time whatever the mount does.
  std::optional<Looked> looked = lookWithin(absolute, opt_.diskAnswerLimit, false);
  if (!looked) {
    r.error = std::string(texts::kNoAnswer);
    return reply();
  }
  DIR* dir = opendir(absolute.c_str());
  if (dir == nullptr) {
    r.error = std::strerror(errno);
    return reply();
  }
  const int dirFd = dirfd(dir);
  if (isPrivate(dirFd)) {
    closedir(dir);
    r.error = std::strerror(EACCES);
    return reply();
  }
  std::vector<Listed> items;
  int itemsRead = 0;
  errno = 0;
  while (const dirent* d = readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    ++itemsRead;
    // A name that is not UTF-8 cannot be named back by the viewer: left out, still counted.
    if (!utf8Valid(name)) continue;
    std::optional<bool> folder = isFolder(dirFd, *d);
    if (!folder) continue;
    items.push_back(Listed{std::string(name), lowerName(name), *folder});
    errno = 0;
  }
  const int readError = errno;
  if (readError != 0 && items.empty()) {
    closedir(dir);
    r.error = std::strerror(readError);
    return reply();
  }

  r.path = absolute;
  r.success = true;
  sortListing(items);
  size_t total = 300;
  for (const auto& item : items) {
    struct stat st {};
    // Links are followed for size and time; an entry gone since it was read is left out.
    if (fstatat(dirFd, item.name.c_str(), &st, 0) != 0) continue;
    FileBrowseEntry entry;
    entry.name = item.name;
    entry.isDirectory = item.isDirectory;
    entry.size = item.isDirectory ? 0 : static_cast<std::int64_t>(st.st_size);
    entry.lastModified = utcTimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    total += json::dump(toJson(entry)).size() + 16;
    if (total > kListingBudget) {
      r.error = format(texts::kCutListing, static_cast<int>(r.entries->size()), itemsRead);
      break;
    }
    r.entries->push_back(std::move(entry));
  }
  closedir(dir);
  if (r.entries->empty()) r.entries.reset();
  reply();
}

}  // namespace ov::transfer
